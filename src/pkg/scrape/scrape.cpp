/*
 * Fetches a web page and builds a preview of it (title, description, icon, images, link) together
 * with its body as UTF-8. Scrape sets up a Scraper, whose GetDocument does one fetch and passes
 * the body through ConvertUTF8; ParseDocument then runs libxml2's event parser over it, with a
 * Walk receiving the tags and text. When the Walk meets a canonical link or a request for the
 * escaped-fragment form, it stops the parser, and ParseDocument changes the address and fetches
 * again. The Scraper carries the current address and the remaining fetch count across these
 * rounds, while each round gets a fresh Walk.
 */
#include "pkg/scrape/scrape.h"

#include <iconv.h>
#include <libxml/HTMLparser.h>
#include <strings.h>

#include <boost/url.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>

#include "models/http_exchange.h"
#include "utils/url_query.h"

namespace vireon::pkg::scrape {
namespace {

constexpr std::string_view kEscapedFragment = "_escaped_fragment_=";

// libxml2's first initialisation is not safe against a concurrent one: done before main, when
// one thread runs (xmlInitParser may be called again).
[[maybe_unused]] const bool kXmlReady = (xmlInitParser(), true);

std::string CleanStr(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  // Text of blanks only ends here; without this the substr below would get npos as its start and
  // throw.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  std::string out(s.substr(b, e - b + 1));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The charset parameter or attribute value after "charset=" in text; "" when none.
std::string CharsetIn(std::string_view text) {
  std::string lower = Lower(std::string(text));
  size_t at = lower.find("charset");
  while (at != std::string::npos) {
    size_t i = at + 7;
    while (i < lower.size() && lower[i] == ' ') ++i;
    if (i < lower.size() && lower[i] == '=') {
      // Steps over "=" and any opening quote, so charset="UTF-8" gives utf-8. The search for the
      // end stops at a quote, blank, semicolon or the end of a tag.
      ++i;
      while (i < lower.size() && (lower[i] == ' ' || lower[i] == '"' || lower[i] == '\'')) ++i;
      size_t end = lower.find_first_of("\"'; \t\r\n>/", i);
      std::string cs = lower.substr(i, end == std::string::npos ? std::string::npos : end - i);
      if (!cs.empty()) return cs;
    }
    // The word stood without "=" or had an empty value, so the next occurrence is tried.
    at = lower.find("charset", at + 7);
  }
  return "";
}

// True needs at least one byte of 0x80 or above. Pure ASCII therefore answers false and
// ConvertUTF8 takes it as windows-1252, which gives the same text.
bool ValidUtf8WithHighBytes(std::string_view s) {
  bool high = false;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    high = true;
    size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // Bytes from 0xF5 up got length 3 in the chain above, hence the second test; 0 marks a stray
    // continuation byte or the leads 0xC0 and 0xC1.
    if (n == 0 || (c >= 0xF5)) return false;
    if (i + n > s.size()) return true;  // cut at the end of the window
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return high;
}

// HTML's labels for the encodings iconv knows under other names.
std::string IconvName(const std::string& label) {
  // Latin-1 and ASCII labels are read as windows-1252, as browsers do, so byte 0x93 becomes a
  // curly quote and not a control character.
  if (label == "latin1" || label == "iso-8859-1" || label == "iso8859-1" || label == "us-ascii" ||
      label == "ascii" || label == "l1" || label == "cp1252") {
    return "WINDOWS-1252";
  }
  if (label == "utf8") return "UTF-8";
  return label;
}

// The page address, the escaped-fragment one, and what remains to fetch.
struct Scraper {
  boost::urls::url page;
  std::optional<boost::urls::url> fragment;
  int64_t remaining = 0;
  int64_t timeout_ms = 0;

  // The escaped-fragment address, when set, is the one fetched; page stays the address shown as
  // the link and used as the base for relative ones.
  std::string GetUrl() const { return std::string(fragment ? fragment->buffer() : page.buffer()); }

  // Sets fragment from page and leaves page alone; on an error fragment keeps its former value.
  // For example "/p#!k=v&x" gives "/p?_escaped_fragment_=k=v%26x", and "/p" without "#!" gives
  // "/p?_escaped_fragment_=".
  Status ToFragmentUrl() {
    auto text = utils::QueryUnescape(page.buffer());
    if (!text) return Status::Error("invalid URL escape in " + std::string(page.buffer()));
    const char sep = page.has_query() ? '&' : '?';
    static const std::regex kFragment("#!(.*)");
    std::smatch m;
    std::string built;
    if (std::regex_search(*text, m, kFragment)) {
      std::string frag(kEscapedFragment);
      static constexpr char kHex[] = "0123456789ABCDEF";
      // Classified by the low 8 bits of each character's code point.
      std::string captured = m[1].str();
      for (size_t i = 0; i < captured.size();) {
        auto c = static_cast<unsigned char>(captured[i]);
        // The lead byte gives the character's length, cut to what is left so that a truncated last
        // character cannot read past the end. For C3 A9 the length is 2, the mask 0x1F and the
        // code point 0xE9, whose low byte is at least 128, so "%C3%A9" is written.
        size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        n = std::min(n, captured.size() - i);
        uint32_t cp = c < 0x80 ? c : c & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(captured[i + k]) & 0x3F);
        const uint32_t low = cp & 0xFF;
        std::string_view ch(captured.data() + i, n);
        if (low < 32 || low == 127) {
          // dropped
        } else if (low == 32 || low == '#' || low == '%' || low == '&' || low == '+' || low >= 128) {
          for (char b : ch) {
            if (b == ' ') {
              frag.push_back('+');
            } else {
              frag.push_back('%');
              frag.push_back(kHex[static_cast<unsigned char>(b) >> 4]);
              frag.push_back(kHex[static_cast<unsigned char>(b) & 15]);
            }
          }
        } else {
          frag.append(ch);
        }
        i += n;
      }
      built = *text;
      built.replace(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)),
                    std::string(1, sep) + frag);
    } else {
      built = *text + sep + std::string(kEscapedFragment);
    }
    auto parsed = boost::urls::parse_uri_reference(built);
    if (!parsed) return Status::Error("parse " + built + ": " + parsed.error().message());
    fragment = boost::urls::url(*parsed);
    return {};
  }

  Result<Document> GetDocument() {
    // Counted before the request, and the callers test remaining only before following on. With
    // max_fetches 2 there is the first fetch and one more; the first is made even when max_fetches
    // is 0.
    --remaining;
    if (std::string(page.buffer()).find("#!") != std::string::npos) (void)ToFragmentUrl();
    // An address already in escaped form is recorded as fragment too, so a page asking for that
    // form is not followed again.
    if (std::string(page.buffer()).find(kEscapedFragment) != std::string::npos) fragment = page;
    const std::string url = GetUrl();
    auto answer = models::HttpExchange(
        {.url = url, .timeout_ms = timeout_ms, .headers = {{"User-Agent", "GoScraper"}}});
    if (!answer.ok()) return answer.status();
    // After a redirect the final address becomes the page, so relative links resolve against where
    // the body came from. The fragment address belonged to the old page and is dropped.
    if (answer->final_url != url) {
      auto parsed = boost::urls::parse_uri_reference(answer->final_url);
      if (parsed) {
        page = boost::urls::url(*parsed);
        fragment.reset();
      }
    }
    std::string content_type;
    for (const auto& [name, value] : answer->headers) {
      // Header names are compared without case; if several match, the last value stands.
      if (strcasecmp(name.c_str(), "content-type") == 0) content_type = value;
    }
    auto body = ConvertUTF8(answer->body, content_type);
    if (!body.ok()) return body.status();
    Document doc;
    doc.Body = std::move(*body);
    doc.Preview.Link = std::string(page.buffer());
    return doc;
  }

  // An address without scheme made absolute against the page.
  Result<std::string> Complete(const boost::urls::url_view& ref) const {
    if (ref.has_scheme()) return std::string(ref.buffer());
    if (!ref.has_authority() && ref.path().starts_with("/")) {
      std::string text = std::string(page.scheme()) + "://" + std::string(page.encoded_host_and_port()) +
                         std::string(ref.encoded_path());
      auto again = boost::urls::parse_uri(text);
      if (!again) return Status::Error("parse " + text + ": " + again.error().message());
      return text;
    }
    // With a page path of "/a/b", "img/c.png" resolves to "/a/img/c.png". A reference starting
    // with "//" also comes here and takes the page's scheme.
    boost::urls::url out;
    auto r = boost::urls::resolve(page, ref, out);
    if (!r) return Status::Error("resolve " + std::string(ref.buffer()) + ": " + r.error().message());
    return std::string(out.buffer());
  }
};

// What the token walk over one document found, and what it asks for next.
struct Walk {
  // Both pointers are borrowed from ParseDocument, which keeps the objects alive while the parser
  // runs.
  Scraper* s = nullptr;
  DocumentPreview* p = nullptr;
  std::string link;  // Link when the walk started
  htmlParserCtxtPtr ctxt = nullptr;
  bool canonical = false, wants_fragment = false, og_image = false, body = false, in_title = false;
  boost::urls::url canonical_url;
  // Tells ParseDocument what to do once the parser returns; kNone and kDone both end the work with
  // the current document.
  enum { kNone, kFollowCanonical, kFollowFragment, kDone } next = kNone;
  Status error;

  // Only the first error is kept. The parser is stopped from inside its own callback, so it must
  // not be freed here; ParseDocument does that after htmlParseChunk returns.
  void Stop(Status st = {}) {
    if (!st.ok() && error.ok()) error = std::move(st);
    xmlStopParser(ctxt);
  }

  // libxml2 passes null for an attribute without a value, and a std::string cannot be built from
  // null.
  static std::string Str(const xmlChar* c) { return c ? reinterpret_cast<const char*>(c) : ""; }

  void Tag(const std::string& name, const xmlChar** attrs, bool start) {
    // Title text runs only to the next tag of any kind, start or end.
    in_title = false;
    std::vector<std::pair<std::string, std::string>> a;
    // attrs alternates names and values and ends with a null name. Names are trimmed and
    // lowercased here, values kept as written.
    for (int i = 0; attrs && attrs[i]; i += 2) a.emplace_back(CleanStr(Str(attrs[i])), Str(attrs[i + 1]));
    if (name == "link") {
      bool is_canonical = false, icon = false;
      std::optional<std::string> href;
      for (const auto& [k, v] : a) {
        if (k == "rel") {
          is_canonical = CleanStr(v) == "canonical";
          icon = CleanStr(v).find("icon") != std::string::npos;
        } else if (k == "href") {
          href = v;
        }
        // Checked after each attribute, so rel and href may come in either order. The comparison
        // with link keeps a page that names itself as canonical from being fetched again.
        if (href && is_canonical && *href != link) {
          auto parsed = boost::urls::parse_uri_reference(*href);
          if (!parsed) return Stop(Status::Error("parse " + *href + ": " + parsed.error().message()));
          canonical_url = boost::urls::url(*parsed);
          canonical = true;
        }
        if (href && icon) p->Icon = *href;
      }
    } else if (name == "meta" && a.size() == 2) {
      std::string property, content, mname;
      for (const auto& [k, v] : a) {
        if (k == "property" || k == "name") property = v;
        if (k == "name") mname = v;
        if (k == "content") content = v;
      }
      if (mname == "fragment" && content == "!" && !s->fragment) wants_fragment = true;
      const std::string key = CleanStr(property);
      if (key == "og:site_name") {
        p->Name = content;
      } else if (key == "og:title") {
        p->Title = content;
      } else if (key == "og:description") {
        p->Description = content;
      } else if (key == "description") {
        // The plain description only fills a gap, while og:description overwrites, so the latter
        // wins in either order.
        if (p->Description.empty()) p->Description = content;
      } else if (key == "og:url") {
        p->Link = content;
      } else if (key == "og:image") {
        auto parsed = boost::urls::parse_uri_reference(content);
        if (!parsed) return Stop(Status::Error("parse " + content + ": " + parsed.error().message()));
        auto image = s->Complete(*parsed);
        if (!image.ok()) return Stop(image.status());
        // Replaces the images gathered so far; img tags met later are still added behind it.
        p->Images = {*image};
        og_image = true;
      }
    } else if (name == "title") {
      in_title = start && p->Title.empty();
    } else if (name == "img") {
      for (const auto& [k, v] : a) {
        if (k != "src") continue;
        auto parsed = boost::urls::parse_uri_reference(v);
        if (!parsed) return Stop(Status::Error("parse " + v + ": " + parsed.error().message()));
        auto image = s->Complete(*parsed);
        if (!image.ok()) return Stop(image.status());
        p->Images.push_back(*image);
      }
    }
    // The end of head counts as well as a body tag. Decisions wait for this point so that the tags
    // in head have been seen first.
    if (name == "body" || (name == "head" && !start)) body = true;
    // A canonical link goes before the fragment form, and both before finishing early. With no
    // fetches left the walk goes on and the preview comes from this document.
    if (canonical && body && s->remaining > 0) {
      next = kFollowCanonical;
      return Stop();
    }
    if (wants_fragment && body && s->remaining > 0) {
      next = kFollowFragment;
      return Stop();
    }
    if (!p->Title.empty() && !p->Description.empty() && og_image && body) {
      next = kDone;
      Stop();
    }
  }
};

void OnStart(void* user, const xmlChar* name, const xmlChar** attrs) {
  static_cast<Walk*>(user)->Tag(Lower(Walk::Str(name)), attrs, true);
}
void OnEnd(void* user, const xmlChar* name) {
  static_cast<Walk*>(user)->Tag(Lower(Walk::Str(name)), nullptr, false);
}
void OnText(void* user, const xmlChar* text, int len) {
  auto* w = static_cast<Walk*>(user);
  // Appends because libxml2 may deliver one text in several pieces; Tag checked that Title was
  // empty when the element opened.
  if (w->in_title) w->p->Title.append(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
}

// Parses the document, following a canonical link or the fragment form while fetches remain.
Status ParseDocument(Scraper& s, Document& doc) {
  for (;;) {
    DocumentPreview& p = doc.Preview;
    p.Images.clear();
    Walk w;
    w.s = &s;
    w.p = &p;
    // Taken before the walk, since og:url may change p.Link while canonical links must be compared
    // with the fetched address.
    w.link = p.Link;
    // Host name and /favicon.ico are defaults that og:site_name and an icon link overwrite.
    p.Name = std::string(s.page.encoded_host_and_port());
    p.Icon = std::string(s.page.scheme()) + "://" + std::string(s.page.encoded_host_and_port()) +
             "/favicon.ico";
    // Callbacks left null are skipped, so no document tree is built and there is none to free.
    htmlSAXHandler sax{};
    sax.startElement = OnStart;
    sax.endElement = OnEnd;
    sax.characters = OnText;
    sax.cdataBlock = nullptr;
    htmlParserCtxtPtr ctxt =
        htmlCreatePushParserCtxt(&sax, &w, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
    if (!ctxt) return Status::Error("cannot start the HTML reader");
    // The body is already UTF-8, so HTML_PARSE_IGNORE_ENC keeps a charset named in the document
    // from making libxml2 decode it a second time.
    htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                 HTML_PARSE_NOWARNING | HTML_PARSE_IGNORE_ENC);
    // Must be set before htmlParseChunk, whose callbacks may call Stop. Creating the parser with
    // no data triggers none of them.
    w.ctxt = ctxt;
    htmlParseChunk(ctxt, doc.Body.data(), static_cast<int>(doc.Body.size()), 1);
    htmlFreeParserCtxt(ctxt);
    if (!w.error.ok()) return w.error;
    if (w.next == Walk::kFollowCanonical) {
      auto target = s.Complete(w.canonical_url);
      if (!target.ok()) return target.status();
      auto parsed = boost::urls::parse_uri_reference(*target);
      if (!parsed) return Status::Error("parse " + *target + ": " + parsed.error().message());
      s.page = boost::urls::url(*parsed);
      s.fragment.reset();
    } else if (w.next == Walk::kFollowFragment) {
      (void)s.ToFragmentUrl();
    } else {
      return {};
    }
    auto next = s.GetDocument();
    if (!next.ok()) return next.status();
    // The whole document is replaced, preview included, so titles or descriptions from the page
    // left behind do not carry over.
    doc = std::move(*next);
  }
}

}  // namespace

// The charset is settled in order: byte order mark, Content-Type, a meta tag in the first 1024
// bytes, then a guess from the bytes. The first one found wins.
Result<std::string> ConvertUTF8(const std::string& body, const std::string& content_type) {
  std::string label;
  std::string_view b(body);
  if (b.starts_with("\xEF\xBB\xBF")) {
    return body.substr(3);
  } else if (b.starts_with("\xFE\xFF")) {
    label = "utf-16be";
    b.remove_prefix(2);
  } else if (b.starts_with("\xFF\xFE")) {
    label = "utf-16le";
    b.remove_prefix(2);
  }
  if (label.empty()) label = CharsetIn(content_type);
  if (label.empty()) {
    std::string_view head = b.substr(0, 1024);
    std::string lower = Lower(std::string(head));
    for (size_t at = lower.find("<meta"); at != std::string::npos; at = lower.find("<meta", at + 5)) {
      size_t end = lower.find('>', at);
      label = CharsetIn(std::string_view(lower).substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (!label.empty()) break;
    }
  }
  if (label.empty()) label = ValidUtf8WithHighBytes(b.substr(0, 1024)) ? "utf-8" : "windows-1252";
  const std::string from = IconvName(Lower(label));
  // Text labelled UTF-8 is returned as it is, without checking its bytes.
  if (from == "UTF-8" || from == "utf-8") return std::string(b);
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return Status::Error("unsupported charset: " + label);
  std::string out;
  out.resize(b.size() * 4 + 16);
  char* in = const_cast<char*>(b.data());
  size_t in_left = b.size();
  char* dst = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &dst, &out_left) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      size_t used = static_cast<size_t>(dst - out.data());
      // Growing may move the buffer, so the write position is saved as an offset and rebuilt.
      // iconv has advanced its pointers past what it converted, and the loop resumes there.
      out.resize(out.size() * 2);
      dst = out.data() + used;
      out_left = out.size() - used;
      continue;
    }
    // An undecodable byte becomes U+FFFD and is passed over.
    if (out_left < 3) {
      size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() + 64);
      dst = out.data() + used;
      out_left = out.size() - used;
    }
    // For the utf-16le bytes 41 00 42 iconv converts "A" and stops at the incomplete pair; the
    // last byte then becomes one U+FFFD and the loop ends.
    std::memcpy(dst, "\xEF\xBF\xBD", 3);
    dst += 3;
    out_left -= 3;
    ++in;
    --in_left;
  }
  iconv_close(cd);
  // Cuts off the unused part of the buffer, which was sized generously up front.
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

Result<Document> Scrape(const std::string& url, int64_t max_fetches, int64_t timeout_ms) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Status::Error("parse " + url + ": " + parsed.error().message());
  Scraper s;
  s.page = boost::urls::url(*parsed);
  s.remaining = max_fetches;
  s.timeout_ms = timeout_ms;
  auto doc = s.GetDocument();
  if (!doc.ok()) return doc.status();
  // A failure while parsing or following a link fails the whole call, even though the first
  // document had been fetched.
  if (Status st = ParseDocument(s, *doc); !st.ok()) return st;
  return std::move(*doc);
}

}  // namespace vireon::pkg::scrape
