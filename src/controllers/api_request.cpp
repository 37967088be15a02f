#include "controllers/api_request.h"

#include <cctype>

#include "controllers/reply.h"
#include "env/settings.h"
#include "models/api.h"
#include "utils/crypto.h"
#include "utils/json.h"

namespace vireon::controllers {

namespace {

// What the standard escaping of a path keeps besides letters and digits.
constexpr std::string_view kPathKept = "-_.~$&+,/:;=@";

// Header lines left out of the stored snapshot: they carry the caller's secrets.
bool IsCredentialHeader(std::string_view canonical) {
  for (std::string_view h : {"Token", "Password", "Authorization", "Cookie", "Proxy-Authorization"}) {
    if (canonical == h) return true;
  }
  return false;
}

// The token characters of RFC 9110, in ASCII.
bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

struct HeaderLine {
  std::string name;  // canonical
  std::string_view value;
};

// The header lines under their canonical names, in the names' byte order; the lines of one
// name stay in the order received. A request has a handful: sorted by insertion, which keeps
// equal names in order without the buffer of a stable sort.
std::vector<HeaderLine> HeaderLines(const http::Headers& headers, bool snapshot) {
  std::vector<HeaderLine> lines;
  lines.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    std::string canonical = CanonicalHeaderName(name);
    if (snapshot && (canonical == "Host" || IsCredentialHeader(canonical))) continue;
    HeaderLine line{std::move(canonical), value};
    auto at = lines.end();
    while (at != lines.begin() && line.name < (at - 1)->name) --at;
    lines.insert(at, std::move(line));
  }
  return lines;
}

// An object of one array of values per name.
void AppendHeaderLines(std::string& out, const std::vector<HeaderLine>& lines) {
  out.push_back('{');
  for (size_t i = 0; i < lines.size();) {
    const std::string& name = lines[i].name;
    if (i > 0) out.push_back(',');
    json::AppendQuoted(&out, name, json::Escape::kHtml);
    out.append(":[");
    for (size_t first = i; i < lines.size() && lines[i].name == name; ++i) {
      if (i > first) out.push_back(',');
      json::AppendQuoted(&out, lines[i].value, json::Escape::kHtml);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

// An object of one array per name, each element written by write.
template <class T, class Write>
void AppendLists(std::string& out, const std::map<std::string, std::vector<T>>& lists, Write write) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, items] : lists) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendQuoted(&out, name, json::Escape::kHtml);
    out.append(":[");
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out.push_back(',');
      write(items[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

// Numbers of a body pass through 64-bit floating point, as the workflows read them.
void NumbersAsDoubles(json::Json& v) {
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& child : v) NumbersAsDoubles(child);
  }
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (!IsTokenChar(u)) return std::string(name);
    if (upper && u >= 'a' && u <= 'z') c = static_cast<char>(u - 'a' + 'A');
    if (!upper && u >= 'A' && u <= 'Z') c = static_cast<char>(u - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string EscapePath(std::string_view path) { return http::PercentEncode(path, kPathKept); }

std::string RemoteAddr(const http::Request& r) {
  const bool v6 = r.remote_ip.find(':') != std::string::npos;
  return (v6 ? "[" + r.remote_ip + "]" : r.remote_ip) + ":" + std::to_string(r.remote_port);
}

bool FromTrustedProxy(const http::Request& r, std::string_view trusted) {
  while (!trusted.empty()) {
    auto comma = trusted.find(',');
    std::string_view entry = TrimSpaces(trusted.substr(0, comma));
    if (!entry.empty() && entry == r.remote_ip) return true;
    if (comma == std::string_view::npos) break;
    trusted.remove_prefix(comma + 1);
  }
  return false;
}

std::string ReportedClientIp(const http::Request& r, std::string_view trusted) {
  if (!FromTrustedProxy(r, trusted)) return r.remote_ip;
  std::string named = r.Header("X-Real-Ip");
  return named.empty() ? r.remote_ip : named;
}

namespace {

// Entries as written, split at every ";"; an empty entry names nobody.
bool InWhitelist(std::string_view list, std::string_view ip) {
  for (;;) {
    auto semi = list.find(';');
    std::string_view entry = list.substr(0, semi);
    if (!entry.empty() && entry == ip) return true;
    if (semi == std::string_view::npos) return false;
    list.remove_prefix(semi + 1);
  }
}

}  // namespace

std::optional<CallerRefusal> CheckEndpointCaller(const http::Request& r, const models::API& api) {
  if (!api.WhitelistIps.empty()) {
    const std::string ip = ReportedClientIp(r, env::RunTimeCmdFlag.TrustedProxies);
    if (!InWhitelist(api.WhitelistIps, ip))
      return CallerRefusal{kPermissionDenied, ip + " not in whitelist"};
  }
  const std::string& verification = api.LoginVerification;
  if (verification == "Token") {
    const std::string given = r.Header("Token");
    if (given.empty()) return CallerRefusal{kInvalidParams, "Token is required"};
    if (!utils::ConstantTimeEqual(given, api.HeaderToken))
      return CallerRefusal{kInvalidParams, "Invalid Token"};
  } else if (verification == "Password") {
    const std::string user = r.Header("User");
    const std::string password = r.Header("Password");
    if (user.empty() || password.empty())
      return CallerRefusal{kInvalidParams, "User/Password is required"};
    // Both compared, whichever differs.
    const bool user_ok = utils::ConstantTimeEqual(user, api.HeaderUser);
    const bool password_ok = utils::ConstantTimeEqual(password, api.HeaderPassword);
    if (!(user_ok & password_ok)) return CallerRefusal{kInvalidParams, "Invalid User/Password"};
  } else if (!verification.empty() && verification != "None") {
    // A rule this server does not know admits nobody.
    return CallerRefusal{kPermissionDenied, "unknown login verification: " + verification};
  }
  return std::nullopt;
}

Result<std::string> SnapshotBody(std::string_view body) {
  std::string text;
  if (json::AppendWithDoubles(body, json::kMaxValueDepth, json::Escape::kHtml, &text)) return text;
  // What the quick rewriter leaves (a byte-order mark, an integer out of 64 bits) or refuses.
  auto parsed = json::Parse(body, json::kMaxValueDepth);
  if (!parsed.ok()) return parsed.status();
  NumbersAsDoubles(*parsed);
  json::Writer w(json::Escape::kHtml);
  w.Value(*parsed);
  return std::move(w.out());
}

std::string RequestSnapshot(const http::Request& r, const std::string* body, const FormSnapshot* form) {
  constexpr json::Escape kHtml = json::Escape::kHtml;
  std::string out;
  out.reserve(512 + (body ? body->size() : 0));  // the fixed parts and the body, grown once at most
  // The target as parsed: an origin-form path and query. The fixed keys are written as one text.
  out.append(R"({"URL":{"Scheme":"","Opaque":"","User":null,"Host":"","Path":)");
  json::AppendQuoted(&out, r.path, kHtml);
  out.append(R"(,"RawPath":)");
  const std::string& raw = r.raw_path.empty() ? r.path : r.raw_path;
  json::AppendQuoted(&out, http::IsPercentEncoding(r.path, kPathKept, raw) ? std::string_view() : std::string_view(raw), kHtml);
  out.append(R"(,"OmitHost":false,"ForceQuery":)");
  out.append(r.query.empty() && !r.target.empty() && r.target.back() == '?' ? "true" : "false");
  out.append(R"(,"RawQuery":)");
  json::AppendQuoted(&out, r.query, kHtml);
  out.append(R"(,"Fragment":"","RawFragment":""},"Header":)");
  AppendHeaderLines(out, HeaderLines(r.headers, true));
  out.append(R"(,"Body":)");
  out.append(body ? std::string_view(*body) : std::string_view("null"));
  out.append(R"(,"RemoteAddr":)");
  json::AppendQuoted(&out, RemoteAddr(r), kHtml);
  out.append(R"(,"MultipartForm":)");
  if (!form) {
    out.append("null}");
    return out;
  }
  out.append(R"({"Value":)");
  AppendLists(out, form->values, [&](const std::string& v) { json::AppendQuoted(&out, v, kHtml); });
  out.append(R"(,"File":)");
  AppendLists(out, form->files, [&](const StoredUpload& f) {
    out.append(R"({"Filename":)");
    json::AppendQuoted(&out, f.filename, kHtml);
    out.append(R"(,"Header":)");
    AppendHeaderLines(out, HeaderLines(f.headers, false));
    out.append(R"(,"Size":)").append(std::to_string(f.size));
    out.append(R"(,"Content":null,"TmpFile":)");
    json::AppendQuoted(&out, f.tmp_file, kHtml);
    out.push_back('}');
  });
  out.append("}}");
  return out;
}

}  // namespace vireon::controllers
