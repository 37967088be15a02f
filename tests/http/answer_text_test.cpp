/*
 * Compares AnswerText, which produces an answer as one text, with what Boost.Beast's serializer
 * writes for the same Response. The first test wants equal bytes with and without keep-alive; the
 * second lists the answers for which AnswerText must return nothing.
 */
#include "http/answer_text.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

namespace vireon::http {
namespace {

namespace bhttp = boost::beast::http;

// What the library's serializer writes for the same answer, built as the server builds it.
std::string Serialized(const Response& r, bool keep_alive) {
  bhttp::response<bhttp::string_body> res;
  res.result(static_cast<unsigned>(r.status));
  res.version(11);
  // insert keeps repeated names, such as two Set-Cookie lines, where set would replace the first.
  for (const auto& [k, v] : r.headers) res.insert(k, v);
  res.body() = r.body;
  res.keep_alive(keep_alive);
  // Derives Content-Length from the body, so the body must be in place by now.
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

TEST(AnswerText, WritesTheSerializersBytes) {
  // Covers an empty body, repeated and lower-case names, a tab in a value, a large body, a status
  // without a standard reason and a body with a NUL byte, whose length is given explicitly.
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  } cases[] = {
      {200, {{"Content-Type", "application/json; charset=utf-8"}}, R"({"id":1,"processed":true})"},
      {200, {}, ""},
      {201, {{"x-lower", "a"}, {"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}}, "made"},
      {302, {{"Location", "/login?next=%2F"}}, ""},
      {404, {{"Content-Type", "text/plain"}}, "404 page not found"},
      {429, {{"Retry-After", "1"}, {"Tab", "a\tb"}}, "slow down"},
      {500, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(70000, 'x')},
      {599, {}, "unknown status"},
      {200, {{"Content-Encoding", "gzip"}, {"Cache-Control", "no-cache"}}, std::string("\0\x1f\x8b", 3)},
  };
  for (const auto& c : cases) {
    Response r{c.status, c.headers, c.body};
    for (bool keep_alive : {true, false}) {
      auto text = AnswerText(r, keep_alive);
      ASSERT_TRUE(text) << c.status;
      EXPECT_EQ(*text, Serialized(r, keep_alive)) << c.status << " keep-alive " << keep_alive;
    }
  }
}

TEST(AnswerText, LeavesTheSpecialCasesToTheSerializer) {
  // By the HTTP standard these three statuses have no body.
  for (int status : {101, 204, 304}) EXPECT_FALSE(AnswerText(Response{status, {}, ""}, true)) << status;
  // The first four names concern framing or the connection and are matched in either case; the
  // last is an empty name.
  for (const char* name : {"Content-Length", "content-length", "Transfer-Encoding", "Connection", ""}) {
    EXPECT_FALSE(AnswerText(Response{200, {{name, "1"}}, "x"}, true)) << name;
  }
}

}  // namespace
}  // namespace vireon::http
