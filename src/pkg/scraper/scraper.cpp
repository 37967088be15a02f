/*
 * Fetches a page, converts it to UTF-8 and walks its tags to fill a preview, going on to another
 * address when the page asks for it. Scrape parses the address and makes the first fetch through
 * Scraper::GetDocument; ParseDocument then loops over a Walk of the tokens and further fetches.
 * Scraper holds the state that lasts across fetches (current address, fragment form, fetches
 * left), while a Walk lasts for one document. The page address must be current before a walk
 * starts, because relative links, the default name and the default icon are derived from it. An
 * address that does not parse, or a failed fetch or conversion, ends the whole call with an error.
 */
#include "pkg/scraper/scraper.h"

#include <iconv.h>
#include <strings.h>

#include <boost/url.hpp>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <regex>
#include <vector>

#include "models/http_exchange.h"
#include "pkg/scraper/html_tokens.h"
#include "utils/url_query.h"

namespace vireon::pkg::scraper {
namespace {

// Serves both to build the crawler form and to recognise an address that already has it.
constexpr std::string_view kEscapedFragment = "_escaped_fragment_=";

// Trims and lowercases, so names and labels can be compared exactly; blank text gives "".
std::string CleanStr(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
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
  // Searching a lowercased copy makes the match ignore case, and the value is returned in lower
  // case too.
  std::string lower = Lower(std::string(text));
  size_t at = lower.find("charset");
  // A "charset" with no "=" or no value after it is passed over and the search goes on. In
  // text/html; charset="Shift_JIS" the opening quote is skipped and the closing one ends the
  // value, giving shift_jis.
  while (at != std::string::npos) {
    size_t i = at + 7;
    while (i < lower.size() && lower[i] == ' ') ++i;
    if (i < lower.size() && lower[i] == '=') {
      ++i;
      while (i < lower.size() && (lower[i] == ' ' || lower[i] == '"' || lower[i] == '\'')) ++i;
      size_t end = lower.find_first_of("\"'; \t\r\n>/", i);
      std::string cs = lower.substr(i, end == std::string::npos ? std::string::npos : end - i);
      if (!cs.empty()) return cs;
    }
    at = lower.find("charset", at + 7);
  }
  return "";
}

// Pure ASCII returns false, so ConvertUTF8 picks windows-1252 for it, which decodes those bytes
// the same way.
bool ValidUtf8WithHighBytes(std::string_view s) {
  bool high = false;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    high = true;
    // The length comes from the lead byte. Continuation bytes and 0xC0 or 0xC1 give 0; 0xF5 and
    // above give 3 here and are refused by the next test.
    size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || (c >= 0xF5)) return false;
    // The caller passes the first 1024 bytes, so a character split at that border must not count
    // against UTF-8.
    if (i + n > s.size()) return true;  // cut at the end of the window
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return high;
}

// The WHATWG encoding labels, by the name glibc's iconv knows the encoding under ("" for
// the replacement encoding, which decodes nothing).
struct Encoding {
  const char* iconv;
  std::vector<std::string_view> labels;
};
// Built on the first call and shared afterwards; the string views point at literals, so they stay
// valid.
const std::vector<Encoding>& Encodings() {
  static const std::vector<Encoding> kEncodings = {
      {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
                      "iso_8859-2:1987", "l2", "latin2"}},
      {"ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
                      "iso_8859-3:1988", "l3", "latin3"}},
      {"ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
                      "iso_8859-4:1988", "l4", "latin4"}},
      {"ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
                      "iso_8859-5", "iso_8859-5:1988"}},
      {"ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
                      "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
                      "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
                      "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
                      "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i",
                      "iso-8859-8-i", "logical"}},
      {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", {"koi8-ru", "koi8-u"}},
      {"MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"WINDOWS-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"WINDOWS-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"WINDOWS-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"WINDOWS-1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                        "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                        "us-ascii", "windows-1252", "x-cp1252"}},
      {"WINDOWS-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"WINDOWS-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
                        "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"WINDOWS-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"WINDOWS-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"WINDOWS-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"WINDOWS-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GB18030", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
                   "iso-ir-58", "x-gbk", "gb18030"}},
      {"BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"WINDOWS-31J", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
                       "x-sjis"}},
      {"CP949", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                 "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
      {"", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", {"x-user-defined"}},
  };
  return kEncodings;
}

// The iconv name of a label (surrounding white space ignored, any case); nullptr when unknown.
const char* EncodingOf(std::string_view label) {
  const std::string l = CleanStr(label);
  for (const Encoding& e : Encodings()) {
    for (std::string_view known : e.labels) {
      // Labels in the table must be lower case, since l is. The result may be "", so callers test
      // the pointer for null to find an unknown label.
      if (known == l) return e.iconv;
    }
  }
  return nullptr;
}

// The page address, the escaped-fragment one, and what remains to fetch.
struct Scraper {
  // The address that relative links are resolved against; a redirect or a followed canonical link
  // replaces it.
  boost::urls::url page;
  // When set, this is fetched in place of page.
  std::optional<boost::urls::url> fragment;
  // Counted down by GetDocument; further documents are requested only while it is above zero.
  int64_t remaining = 0;
  ScrapeLimits limits;

  std::string GetUrl() const { return std::string(fragment ? fragment->buffer() : page.buffer()); }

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
        // The lead byte gives the length of the character, and the clamp below keeps a cut
        // sequence inside the string.
        size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        n = std::min(n, captured.size() - i);
        // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        uint32_t cp = c < 0x80 ? c : c & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(captured[i + k]) & 0x3F);
        const uint32_t low = cp & 0xFF;
        std::string_view ch(captured.data() + i, n);
        if (low < 32 || low == 127) {
          // dropped
        } else if (low == 32 || low == '#' || low == '%' || low == '&' || low == '+' || low >= 128) {
          // Each byte of the character is escaped on its own: U+00E9 becomes "%C3%A9" and "&"
          // becomes "%26", so the latter cannot start a new query parameter.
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
      // Without "#!" the parameter is added with an empty value, the form used for pages that opt
      // in through the meta element.
      built = *text + sep + std::string(kEscapedFragment);
    }
    auto parsed = boost::urls::parse_uri_reference(built);
    if (!parsed) return Status::Error("parse " + built + ": " + parsed.error().message());
    fragment = boost::urls::url(*parsed);
    return {};
  }

  Result<Document> GetDocument() {
    // Counted before the request, so a failed fetch uses one up as well. The first call does not
    // check the count, hence one document is fetched even when the limit is zero.
    --remaining;
    if (std::string(page.buffer()).find("#!") != std::string::npos) (void)ToFragmentUrl();
    // An address already in the crawler form counts as the fragment one, which keeps a meta
    // fragment="!" on that page from asking for it again.
    if (std::string(page.buffer()).find(kEscapedFragment) != std::string::npos) fragment = page;
    const std::string url = GetUrl();
    // Only web addresses are fetched (the client refuses other schemes on redirects too).
    if (Status st = models::CheckWebUrl(url); !st.ok()) return st;
    auto answer = models::HttpExchange({.url = url,
                                        .timeout_ms = limits.timeout_ms,
                                        .headers = {{"User-Agent", "GoScraper"}},
                                        .max_body_bytes = limits.max_body_bytes});
    if (!answer.ok()) return answer.status();
    // After a redirect the links belong to the final address, so page takes it and the old
    // fragment form is dropped. A final address that does not parse leaves both unchanged.
    if (answer->final_url != url) {
      auto parsed = boost::urls::parse_uri_reference(answer->final_url);
      if (parsed) {
        page = boost::urls::url(*parsed);
        fragment.reset();
      }
    }
    std::string content_type;
    for (const auto& [name, value] : answer->headers) {
      // Header names are compared without case, and the last content type wins.
      if (strcasecmp(name.c_str(), "content-type") == 0) content_type = value;
    }
    auto body = ConvertUTF8(answer->body, content_type);
    if (!body.ok()) return body.status();
    Document doc;
    doc.Body = std::move(*body);
    // The default link is the page address, not the crawler form that may have been fetched; an
    // og:url found later replaces it.
    doc.Preview.Link = std::string(page.buffer());
    return doc;
  }

  // An address without scheme made absolute against the page.
  Result<std::string> Complete(const boost::urls::url_view& ref) const {
    if (ref.has_scheme()) return std::string(ref.buffer());
    // A path from the root needs just the page's scheme, host and port in front. "//host/x" has an
    // authority and goes to the resolver below.
    if (!ref.has_authority() && ref.path().starts_with("/")) {
      std::string text = std::string(page.scheme()) + "://" + std::string(page.encoded_host_and_port()) +
                         std::string(ref.encoded_path());
      auto again = boost::urls::parse_uri(text);
      if (!again) return Status::Error("parse " + text + ": " + again.error().message());
      return text;
    }
    boost::urls::url out;
    auto r = boost::urls::resolve(page, ref, out);
    if (!r) return Status::Error("resolve " + std::string(ref.buffer()) + ": " + r.error().message());
    return std::string(out.buffer());
  }
};

// What the token walk over one document found, and what it asks for next.
struct Walk {
  Scraper* s = nullptr;
  DocumentPreview* p = nullptr;
  // Compared with a canonical href, so a page naming itself is not fetched again. It is a copy
  // because og:url may change p->Link during the walk.
  std::string link;  // Link when the walk started
  // body is set once the head has ended or the body was met; no decision about next is taken
  // before that.
  bool canonical = false, wants_fragment = false, og_image = false, body = false;
  boost::urls::url canonical_url;
  // Any value but kNone stops the token loop in ParseDocument, which then acts on it.
  enum { kNone, kFollowCanonical, kFollowFragment, kDone } next = kNone;

  // One tag token; an error ends the walk.
  Status Tag(Tokenizer& z, const Token& t) {
    const std::string name = CleanStr(t.data);
    std::vector<std::pair<std::string, std::string>> a;
    for (const Attribute& at : t.attr) a.emplace_back(CleanStr(at.key), at.value);
    if (name == "link") {
      bool is_canonical = false, icon = false;
      std::optional<std::string> href;
      for (const auto& [k, v] : a) {
        if (k == "rel") {
          // rel must be exactly "canonical", but "icon" may be a part of it, so "shortcut icon"
          // and "apple-touch-icon" both count. A later icon replaces an earlier one.
          is_canonical = CleanStr(v) == "canonical";
          icon = CleanStr(v).find("icon") != std::string::npos;
        } else if (k == "href") {
          href = v;
        }
        // Tested after each attribute, so rel and href may come in either order.
        if (href && is_canonical && *href != link) {
          auto parsed = boost::urls::parse_uri_reference(*href);
          if (!parsed) return Status::Error("parse " + *href + ": " + parsed.error().message());
          canonical_url = boost::urls::url(*parsed);
          canonical = true;
        }
        if (href && icon) p->Icon = *href;
      }
    } else if (name == "meta" && a.size() == 2) {
      // Elements with any other number of attributes are ignored, so a name and content pair with
      // a third attribute adds nothing to the preview.
      std::string property, content, mname;
      for (const auto& [k, v] : a) {
        if (k == "property" || k == "name") property = v;
        if (k == "name") mname = v;
        if (k == "content") content = v;
      }
      // Asked for only while no fragment form is in use, or the page served in that form could
      // request it again.
      if (mname == "fragment" && content == "!" && !s->fragment) wants_fragment = true;
      const std::string key = CleanStr(property);
      if (key == "og:site_name") {
        p->Name = content;
      } else if (key == "og:title") {
        p->Title = content;
      } else if (key == "og:description") {
        p->Description = content;
      } else if (key == "description") {
        // The plain description just fills a gap. Together with the unconditional og:description
        // above, a non-empty Open Graph text wins in either order.
        if (p->Description.empty()) p->Description = content;
      } else if (key == "og:url") {
        p->Link = content;
      } else if (key == "og:image") {
        auto parsed = boost::urls::parse_uri_reference(content);
        if (!parsed) return Status::Error("parse " + content + ": " + parsed.error().message());
        auto image = s->Complete(*parsed);
        if (!image.ok()) return image.status();
        // Replaces the images gathered so far, including an earlier og:image. An img element read
        // before the walk stops is still appended after it.
        p->Images = {*image};
        og_image = true;
      }
    } else if (name == "title") {
      if (t.type == TokenType::kStartTag) {
        // Takes the next token out of the shared tokenizer, so the loop in ParseDocument does not
        // see it. For an empty title that token is the end tag and Title stays as it was.
        Token text = z.Next();
        // A title already set by og:title is kept, while an og:title that comes later overwrites
        // this one.
        if (text.type == TokenType::kText && p->Title.empty()) p->Title = text.data;
      }
    } else if (name == "img") {
      for (const auto& [k, v] : a) {
        if (k != "src") continue;
        auto parsed = boost::urls::parse_uri_reference(v);
        if (!parsed) return Status::Error("parse " + v + ": " + parsed.error().message());
        auto image = s->Complete(*parsed);
        if (!image.ok()) return image.status();
        p->Images.push_back(*image);
      }
    }
    // Either body tag or the end of the head counts. A page with none of these is read to its end
    // and its canonical link is not followed.
    if (name == "body" || (name == "head" && t.type == TokenType::kEndTag)) body = true;
    // The order sets the priority: a canonical link goes before the fragment form, and both go
    // before stopping early.
    if (canonical && body && s->remaining > 0) {
      next = kFollowCanonical;
    } else if (wants_fragment && body && s->remaining > 0) {
      next = kFollowFragment;
    } else if (!p->Title.empty() && !p->Description.empty() && og_image && body) {
      next = kDone;
    }
    return {};
  }
};

// Parses the document, following a canonical link or the fragment form while fetches remain.
Status ParseDocument(Scraper& s, Document& doc) {
  // Each round walks one document and ends the loop unless another is wanted. With a limit of 2,
  // the first fetch leaves 1, a canonical link is followed and leaves 0, and the second document
  // is final.
  for (;;) {
    DocumentPreview& p = doc.Preview;
    p.Images.clear();
    Walk w;
    w.s = &s;
    w.p = &p;
    w.link = p.Link;
    // Name and Icon start from the host as defaults, which og:site_name and icon links replace.
    p.Name = std::string(s.page.encoded_host_and_port());
    p.Icon = std::string(s.page.scheme()) + "://" + std::string(s.page.encoded_host_and_port()) +
             "/favicon.ico";
    // The tokenizer views doc.Body without copying it, so doc may be replaced only after the walk
    // is over.
    Tokenizer z(doc.Body);
    for (Token t = z.Next(); t.type != TokenType::kError && w.next == Walk::kNone; t = z.Next()) {
      if (t.type != TokenType::kStartTag && t.type != TokenType::kEndTag && t.type != TokenType::kSelfClosingTag)
        continue;
      if (Status st = w.Tag(z, t); !st.ok()) return st;
    }
    if (w.next == Walk::kFollowCanonical) {
      auto target = s.Complete(w.canonical_url);
      if (!target.ok()) return target.status();
      auto parsed = boost::urls::parse_uri_reference(*target);
      if (!parsed) return Status::Error("parse " + *target + ": " + parsed.error().message());
      s.page = boost::urls::url(*parsed);
      // The fragment form belongs to the previous page; if kept, GetUrl would return it instead of
      // the canonical address.
      s.fragment.reset();
    } else if (w.next == Walk::kFollowFragment) {
      (void)s.ToFragmentUrl();
    } else {
      return {};
    }
    auto next = s.GetDocument();
    if (!next.ok()) return next.status();
    // The new document replaces the old one whole, so no title, description or image carries over.
    doc = std::move(*next);
  }
}

}  // namespace

// Tries the sources in order, and the first that yields an encoding wins. A byte-order mark
// outranks the declared character sets and is removed from the text.
Result<std::string> ConvertUTF8(const std::string& body, const std::string& content_type) {
  std::string_view b(body);
  const char* from = nullptr;
  std::string label;
  if (b.starts_with("\xEF\xBB\xBF")) {
    from = "UTF-8";
    b.remove_prefix(3);
  } else if (b.starts_with("\xFE\xFF")) {
    from = "UTF-16BE";
    b.remove_prefix(2);
  } else if (b.starts_with("\xFF\xFE")) {
    from = "UTF-16LE";
    b.remove_prefix(2);
  }
  if (!from) {
    label = CharsetIn(content_type);
    // An unknown label in the content type fails at once, even if the page itself declares a known
    // one.
    if (!label.empty() && !(from = EncodingOf(label))) return Status::Error("unsupported charset: " + label);
  }
  if (!from) {
    std::string lower = Lower(std::string(b.substr(0, 1024)));
    for (size_t at = lower.find("<meta"); at != std::string::npos; at = lower.find("<meta", at + 5)) {
      size_t end = lower.find('>', at);
      // Each meta tag is searched up to its ">", or to the end of the window when it is cut there.
      // Tags without a character set are skipped.
      label = CharsetIn(std::string_view(lower).substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (label.empty()) continue;
      from = EncodingOf(label);
      if (!from) return Status::Error("unsupported charset: " + label);
      // A document that could declare UTF-16 in ASCII bytes is not UTF-16; x-user-defined
      // declared in a page means windows-1252.
      if (std::string_view(from).starts_with("UTF-16")) from = "UTF-8";
      if (std::string_view(from) == "x-user-defined") from = "WINDOWS-1252";
      break;
    }
  }
  if (!from) from = ValidUtf8WithHighBytes(b.substr(0, 1024)) ? "UTF-8" : "WINDOWS-1252";
  const std::string_view name(from);
  // The whole body, whatever its length, becomes a single U+FFFD.
  if (name.empty()) return std::string("\xEF\xBF\xBD");  // the replacement encoding
  std::string out;
  if (name == "x-user-defined") {
    for (char c : b) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x80) {
        out += c;
      } else {
        // Bytes from 0x80 up map to U+F780 to U+F7FF, which take three bytes in UTF-8: 0x80 gives
        // U+F780, written EF 9E 80.
        const uint32_t cp = 0xF700 + u;
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    return out;
  }
  // UTF-8 goes through iconv too, so that malformed bytes become U+FFFD.
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return Status::Error("unsupported charset: " + std::string(name));
  out.resize(b.size() * 4 + 16);
  char* in = const_cast<char*>(b.data());
  size_t in_left = b.size();
  char* dst = out.data();
  size_t out_left = out.size();
  // Resizing can move the buffer, so dst is rebuilt from its offset and out_left is counted anew.
  auto grow = [&](size_t need) {
    size_t used = static_cast<size_t>(dst - out.data());
    out.resize(std::max(out.size() * 2, used + need + 64));
    dst = out.data() + used;
    out_left = out.size() - used;
  };
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &dst, &out_left) != static_cast<size_t>(-1)) break;
    // iconv has already advanced its pointers past what it converted, so after growing the call
    // resumes where it stopped.
    if (errno == E2BIG) {
      grow(0);
      continue;
    }
    // An undecodable byte (or a sequence cut by the end) becomes U+FFFD and is passed over.
    if (out_left < 3) grow(3);
    std::memcpy(dst, "\xEF\xBF\xBD", 3);
    dst += 3;
    out_left -= 3;
    // Dropping one input byte guarantees that the loop ends. With UTF-8 input "a", 0xFF, "b" the
    // result is "a", U+FFFD, "b".
    ++in;
    --in_left;
  }
  iconv_close(cd);
  // Cuts off the unused tail of the generously sized buffer.
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

Result<Document> Scrape(const std::string& url, int64_t max_fetches, const ScrapeLimits& limits) {
  // This parser also accepts relative references; GetDocument checks the address with CheckWebUrl
  // before it sends a request.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Status::Error("parse " + url + ": " + parsed.error().message());
  Scraper s;
  s.page = boost::urls::url(*parsed);
  s.remaining = max_fetches;
  s.limits = limits;
  auto doc = s.GetDocument();
  if (!doc.ok()) return doc.status();
  // Fills the preview in place and may replace the document, so the result describes the last page
  // fetched.
  if (Status st = ParseDocument(s, *doc); !st.ok()) return st;
  return std::move(*doc);
}

}  // namespace vireon::pkg::scraper
