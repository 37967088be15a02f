#include "controllers/api_request.h"

#include <cctype>

#include "controllers/reply.h"
#include "env/settings.h"
#include "models/api.h"
#include "utils/crypto.h"

namespace vireon::controllers {

namespace {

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
// name stay in the order received.
std::vector<HeaderLine> HeaderLines(const http::Headers& headers, bool snapshot) {
  std::vector<HeaderLine> lines;
  lines.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    std::string canonical = CanonicalHeaderName(name);
    if (snapshot && (canonical == "Host" || IsCredentialHeader(canonical))) continue;
    lines.push_back({std::move(canonical), value});
  }
  std::stable_sort(lines.begin(), lines.end(), [](const HeaderLine& a, const HeaderLine& b) { return a.name < b.name; });
  return lines;
}

// An object of one array of values per name.
void WriteHeaderLines(json::Writer& w, const std::vector<HeaderLine>& lines) {
  w.BeginObject();
  for (size_t i = 0; i < lines.size();) {
    const std::string& name = lines[i].name;
    w.DynamicKey(name);
    w.BeginArray();
    for (; i < lines.size() && lines[i].name == name; ++i) w.String(lines[i].value);
    w.EndArray();
  }
  w.EndObject();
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

std::string EscapePath(std::string_view path) { return http::PercentEncode(path, "-_.~$&+,/:;=@"); }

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

void NumbersAsDoubles(json::Json& v) {
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& child : v) NumbersAsDoubles(child);
  }
}

std::string RequestSnapshot(const http::Request& r, const json::Json* body, const FormSnapshot* form) {
  json::Writer w(json::Escape::kHtml);
  w.out().reserve(512 + (body ? 2 * r.body.size() : 0));  // the fixed parts and the body, grown once at most
  w.BeginObject();
  // The target as parsed: an origin-form path and query.
  w.Key("URL");
  w.BeginObject();
  w.Key("Scheme");
  w.String("");
  w.Key("Opaque");
  w.String("");
  w.Key("User");
  w.Null();
  w.Key("Host");
  w.String("");
  w.Key("Path");
  w.String(r.path);
  w.Key("RawPath");
  const std::string& raw = r.raw_path.empty() ? r.path : r.raw_path;
  w.String(raw == EscapePath(r.path) ? std::string() : raw);
  w.Key("OmitHost");
  w.Bool(false);
  w.Key("ForceQuery");
  w.Bool(r.query.empty() && !r.target.empty() && r.target.back() == '?');
  w.Key("RawQuery");
  w.String(r.query);
  w.Key("Fragment");
  w.String("");
  w.Key("RawFragment");
  w.String("");
  w.EndObject();
  w.Key("Header");
  WriteHeaderLines(w, HeaderLines(r.headers, true));
  w.Key("Body");
  if (body) {
    w.Value(*body);
  } else {
    w.Null();
  }
  w.Key("RemoteAddr");
  w.String(RemoteAddr(r));
  w.Key("MultipartForm");
  if (!form) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("Value");
    w.BeginObject();
    for (const auto& [name, values] : form->values) {
      w.DynamicKey(name);
      w.BeginArray();
      for (const auto& v : values) w.String(v);
      w.EndArray();
    }
    w.EndObject();
    w.Key("File");
    w.BeginObject();
    for (const auto& [name, files] : form->files) {
      w.DynamicKey(name);
      w.BeginArray();
      for (const auto& f : files) {
        w.BeginObject();
        w.Key("Filename");
        w.String(f.filename);
        w.Key("Header");
        WriteHeaderLines(w, HeaderLines(f.headers, false));
        w.Key("Size");
        w.Int(f.size);
        w.Key("Content");
        w.Null();
        w.Key("TmpFile");
        w.String(f.tmp_file);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
  return std::move(w.out());
}

}  // namespace vireon::controllers
