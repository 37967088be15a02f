/*
 * Holds the lookups and builders behind the exchange that handlers see. Request searches its
 * headers or raw query anew at each call and returns a copy, "" standing for an absent as well as
 * an empty value. PercentEncode and IsPercentEncoding share EncodeByte, so the check cannot
 * disagree with the encoder about a byte.
 */
#include "http/context.h"

#include <cctype>

namespace vireon::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Neither sorts before the other, so names are equal here exactly when the Headers map takes
  // them for one key.
  return !NoCaseLess()(a, b) && !NoCaseLess()(b, a);
}

}  // namespace

bool NoCaseLess::operator()(std::string_view a, std::string_view b) const {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    int x = std::tolower(static_cast<unsigned char>(a[i]));
    int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string PercentDecode(std::string_view s, bool form) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without two characters behind it, as in "a%4", the "%" is copied as it stands. Decoded text
    // is not decoded again: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(form && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::QueryValue(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    // The name is compared decoded, so "a%20b=1" answers to "a b"; of "x=1&x=2" the first pair
    // wins.
    if (PercentDecode(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    }
  }
  return {};
}

std::string Request::Cookie(std::string_view name) const {
  auto range = headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view c = it->second;
    while (!c.empty()) {
      auto semi = c.find(';');
      std::string_view item = c.substr(0, semi);
      c = semi == std::string_view::npos ? std::string_view() : c.substr(semi + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      auto eq = item.find('=');
      // Only the first "=" splits, so "t=ab==" gives "ab=="; the value is not percent-decoded.
      if (eq != std::string_view::npos && item.substr(0, eq) == name) {
        return std::string(item.substr(eq + 1));
      }
    }
  }
  return {};
}

void Response::SetHeader(std::string name, std::string value) {
  // Must come before name is moved from. The new header goes to the end, not to the old one's
  // place.
  std::erase_if(headers, [&](const auto& h) { return EqualNoCase(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::AddHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualNoCase(k, name)) return v;
  }
  return {};
}

void Context::Write(int status, std::string content_type, std::string body) {
  response.status = status;
  if (!content_type.empty()) response.SetHeader("Content-Type", std::move(content_type));
  response.body = std::move(body);
}

namespace {

// The one or three bytes c takes percent-encoded, in out; answers their count.
size_t EncodeByte(unsigned char c, std::string_view keep, char out[3]) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  out[0] = '%';
  // c is unsigned, which keeps c >> 4 within 0 to 15: the byte 0xE9 becomes "%E9".
  out[1] = kHex[c >> 4];
  out[2] = kHex[c & 15];
  return 3;
}

}  // namespace

std::string PercentEncode(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  char bytes[3];
  for (unsigned char c : s) out.append(bytes, EncodeByte(c, keep, bytes));
  return out;
}

bool IsPercentEncoding(std::string_view s, std::string_view keep, std::string_view encoded) {
  size_t at = 0;
  char bytes[3];
  for (unsigned char c : s) {
    const size_t n = EncodeByte(c, keep, bytes);
    // A piece cut short by the end of encoded compares unequal, so at never passes encoded.size(),
    // where substr would throw.
    if (encoded.substr(at, n) != std::string_view(bytes, n)) return false;
    at += n;
  }
  return at == encoded.size();
}

std::shared_ptr<Completion> Context::Defer() {
  // Made once: a second Defer returns the same completion. Without a factory the result is null
  // and deferred() stays false.
  if (!completion_ && completion_factory_) completion_ = completion_factory_();
  return completion_;
}

}  // namespace vireon::http
