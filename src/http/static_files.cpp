/*
 * Answers a request with a file, a folder listing, a redirect or an error. ServeFile drives it:
 * the URL check, the redirects and the folder index come first, then the validators for
 * conditional requests, and the bytes are read only once a 304 is ruled out. The helpers format
 * and parse HTTP dates, escape text for HTML and turn a Range header into an inclusive pair of
 * offsets. Nothing is kept between calls, so each request sees the file as it is on disk.
 */
#include "http/static_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace vireon::http {

namespace {

constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},    {".svg", "image/svg+xml"},
    {".png", "image/png"},                  {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
    {".webp", "image/webp"},                {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},                 {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},                   {".eot", "application/vnd.ms-fontobject"},
    {".wasm", "application/wasm"},          {".gz", "application/gzip"},
    {".pdf", "application/pdf"},            {".zip", "application/zip"},
};

// The %a and %b names follow the process's C locale, so HTTP's English names depend on that locale
// being "C" or an English one.
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Only this one date form is read. Any other text, the empty text of an absent header included,
// gives false and leaves *out alone.
bool ParseHttpDate(const std::string& text, std::time_t* out) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr) return false;
  *out = ::timegm(&tm);
  return true;
}

// The double quote is escaped too, because the results are also placed inside double-quoted href
// attributes.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// False only when the file cannot be opened. An empty file gives true and "": inserting no
// characters sets a fail flag on ss, not on in, and ss.str() is still valid.
bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Digits only, saturated at the largest size: a number past 64 bits means "beyond any file".
bool ParseCount(std::string_view s, std::size_t* out) {
  if (s.empty()) return false;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const std::size_t d = static_cast<std::size_t>(c - '0');
    // The test comes before the multiplication, so n never wraps. Once n is SIZE_MAX, further
    // digits keep it there.
    n = n > (SIZE_MAX - d) / 10 ? SIZE_MAX : n * 10 + d;
  }
  *out = n;
  return true;
}

// One "bytes=first-last" range of a body of the given size; false when it cannot be served.
bool ParseRange(std::string_view spec, std::size_t size, std::size_t* first, std::size_t* last) {
  if (!spec.starts_with("bytes=") || spec.find(',') != std::string_view::npos) return false;
  spec.remove_prefix(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // For 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" is cut to the whole body, 0
  // to 999.
  if (a.empty()) {  // the last n bytes
    std::size_t n = 0;
    if (!ParseCount(b, &n) || size == 0 || n == 0) return false;
    n = std::min(n, size);
    *first = size - n;
    *last = size - 1;
    return true;
  }
  // With no last offset the range runs to the end: for 1000 bytes, "bytes=500-" gives 500 to 999.
  // "bytes=0-5000" is cut to 0 to 999, while "bytes=1000-" starts past the end and fails. The
  // outputs count only when the result is true.
  std::size_t to = SIZE_MAX;
  if (!ParseCount(a, first) || (!b.empty() && !ParseCount(b, &to))) return false;
  if (size == 0) return false;
  *last = std::min(to, size - 1);
  return *first < size && *first <= *last;
}

// The path as a Location value: what is not plainly safe in a URL path is percent-encoded, so
// no request text can end the header or add one.
std::string EncodeLocation(std::string_view path) { return PercentEncode(path, "/-._~!$&'()*+,;=:@"); }

void Redirect(Context& ctx, std::string_view path) {
  std::string to = EncodeLocation(path);
  ctx.response.SetHeader("Location", to);
  ctx.Write(301, "text/html; charset=utf-8", "<a href=\"" + HtmlEscape(to) + "\">Moved Permanently</a>.\n");
}

}  // namespace

bool HasDotDotElement(std::string_view path) {
  std::size_t start = 0;
  // The test is <= because a path ending in a separator leaves start equal to its size, where
  // substr still gives a valid empty element. Elements are compared whole: "/a/../b" is caught,
  // "/a..b" and "/..." are not.
  while (start <= path.size()) {
    auto slash = path.find_first_of("/\\", start);
    if (path.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

bool IsSafeUrlPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // Read as unsigned, so the bytes of UTF-8 names, 0x80 and up, are not taken for control
  // characters.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return !HasDotDotElement(path);
}

std::string ContentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension. Only the last
  // one counts, so "a.tar.gz" is looked up as ".gz".
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::string ContentDisposition(std::string_view disposition, std::string_view name) {
  std::string quoted;
  // Turns false once the quoted form differs from the name or holds bytes outside ASCII. The name
  // a"b.txt gives a_b.txt in quotes, and the second parameter carries the real name.
  bool plain = true;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool control = c < 0x20 || c == 0x7f;
    if (control || ch == '"' || ch == '\\') {
      quoted.push_back('_');
      plain = false;
    } else {
      if (c >= 0x80) plain = false;
      quoted.push_back(ch);
    }
  }
  std::string out = std::string(disposition) + "; filename=\"" + quoted + "\"";
  // RFC 5987's attr-chars stay as they are; every other byte is percent-encoded.
  if (!plain) out += "; filename*=UTF-8''" + PercentEncode(name, "!#$&+-.^_`|~");
  return out;
}

void ServeFile(Context& ctx, const std::string& fs_path, std::string_view content_type) {
  const std::string& url = ctx.request.path;
  if (!IsSafeUrlPath(url)) {
    ctx.Write(400, "text/plain; charset=utf-8", "invalid URL path");
    return;
  }
  // "/docs/index.html" goes to "/docs/", so the page has one address.
  if (url.ends_with("/index.html")) {
    Redirect(ctx, url.substr(0, url.size() - std::string_view("index.html").size()));
    return;
  }
  struct stat st {};
  if (::stat(fs_path.c_str(), &st) != 0) {
    ctx.Write(404, "text/plain; charset=utf-8", "404 page not found");
    return;
  }
  std::string file = fs_path;
  if (S_ISDIR(st.st_mode)) {
    if (!url.ends_with('/')) {
      // Without the final slash, a browser would resolve the page's relative links against the
      // parent folder.
      Redirect(ctx, url + "/");
      return;
    }
    std::string index = fs_path + "/index.html";
    // This stat overwrites st, so the size and time used below are those of the index file, not of
    // its folder.
    if (::stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      file = index;
      // The caller's type was meant for the folder's path; the index gets the one of its own
      // extension.
      content_type = {};
    } else {
      std::vector<std::string> names;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(fs_path, ec)) {
        names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
      }
      // A directory iterator gives names in no fixed order.
      std::sort(names.begin(), names.end());
      std::string body = "<pre>\n";
      for (const auto& n : names) body += "<a href=\"" + HtmlEscape(n) + "\">" + HtmlEscape(n) + "</a>\n";
      body += "</pre>\n";
      ctx.Write(200, "text/html; charset=utf-8", std::move(body));
      return;
    }
  }
  // Pipes, sockets and devices are refused before anything opens them, since such a read could
  // block.
  if (!S_ISREG(st.st_mode)) {
    ctx.Write(404, "text/plain; charset=utf-8", "404 page not found");
    return;
  }

  // Size and modification time make the tag: 10 bytes changed at second 1700000000 give
  // "10-1700000000". These headers are set before the 304 so that it carries them too.
  std::string etag = "\"";
  etag.append(std::to_string(st.st_size)).append("-").append(std::to_string(st.st_mtime)).append("\"");
  std::string last_modified = HttpDate(st.st_mtime);
  ctx.response.SetHeader("Last-Modified", last_modified);
  ctx.response.SetHeader("ETag", etag);
  ctx.response.SetHeader("Accept-Ranges", "bytes");
  std::string inm = ctx.request.Header("If-None-Match");
  std::time_t since = 0;
  // If-None-Match, when sent, decides alone; the date is looked at only without it.
  bool not_modified = !inm.empty() ? (inm == etag || inm == "*")
                                   : ParseHttpDate(ctx.request.Header("If-Modified-Since"), &since) &&
                                         st.st_mtime <= since;
  if (not_modified) {
    ctx.Write(304, "", "");
    return;
  }

  std::string body;
  if (!ReadWhole(file, &body)) {
    ctx.Write(403, "text/plain; charset=utf-8", "403 Forbidden");
    return;
  }
  std::string type = content_type.empty() ? ContentTypeFor(file) : std::string(content_type);
  std::string range = ctx.request.Header("Range");
  if (!range.empty()) {
    std::size_t first = 0, last = 0;
    if (ParseRange(range, body.size(), &first, &last)) {
      ctx.response.SetHeader("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                  "/" + std::to_string(body.size()));
      // Both offsets are inclusive, hence the + 1: 800 to 999 is 200 bytes.
      ctx.Write(206, type, body.substr(first, last - first + 1));
      return;
    }
    // A single range that cannot be served gets 416 with the real size. A unit other than bytes is
    // ignored and gets the whole file.
    if (range.starts_with("bytes=") && range.find(',') == std::string::npos) {
      ctx.response.SetHeader("Content-Range", "bytes */" + std::to_string(body.size()));
      ctx.Write(416, "text/plain; charset=utf-8", "invalid range");
      return;
    }
    // Several ranges: the whole file answers them too.
  }
  ctx.Write(200, type, std::move(body));
}

}  // namespace vireon::http
