/*
 * Builds an answer as one string: AnswerText first turns away what it leaves to the serializer,
 * then adds up the size, reserves once and appends the parts in wire order.
 */
#include "http/answer_text.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <string_view>

namespace vireon::http {

namespace {

bool LeftToTheSerializer(std::string_view name) {
  using boost::beast::iequals;
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection");
}

void AppendNumber(std::string& out, std::size_t n) {
  // A 64-bit size has at most 20 decimal digits, so to_chars has room and ec need not be read.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

std::optional<std::string> AnswerText(const Response& response, bool keep_alive) {
  const int status = response.status;
  if (status < 200 || status > 999 || status == 204 || status == 304) return std::nullopt;
  for (const auto& [name, value] : response.headers) {
    if (name.empty() || LeftToTheSerializer(name)) return std::nullopt;
  }
  namespace bhttp = boost::beast::http;
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  // The fixed text takes 54 bytes when Connection: close is among it, so 64 leaves ten for the
  // digits of the length.
  std::size_t size = 64 + reason.size() + response.body.size();
  // The 4 is the ": " and the CRLF of a header line.
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<std::size_t>(status));
  out.push_back(' ');
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& [name, value] : response.headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!keep_alive) out.append("Connection: close\r\n");
  out.append("Content-Length: ");
  AppendNumber(out, response.body.size());
  out.append("\r\n\r\n");
  out.append(response.body);
  return out;
}

}  // namespace vireon::http
