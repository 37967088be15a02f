/*
 * Checks how ParseMultipartForm splits a form body at its boundary. One body packs the unusual
 * cases together; the other test lists inputs that must give no value at all instead of a partial
 * list.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

namespace vireon::http {
namespace {

TEST(MultipartTest, FieldsAndFilesInOrder) {
  // Holds four parts, of which three are returned: the one without a name is dropped, as is the
  // preamble.
  const std::string body =
      "preamble\r\n--b1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
      "--b1\r\nContent-Disposition: form-data; name=\"f\"; filename=\"dir/x \\\"y\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n"
      "--b1\r\nContent-Disposition: form-data; filename=\"nameless\"\r\n\r\nskipped\r\n"
      "--b1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--b1--\r\n";
  auto parts = ParseMultipartForm("multipart/form-data; boundary=\"b1\"", body);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "a");
  EXPECT_FALSE((*parts)[0].is_file);
  EXPECT_EQ((*parts)[0].data, "one");
  EXPECT_TRUE((*parts)[1].is_file);
  EXPECT_EQ((*parts)[1].filename, "dir/x \"y\".txt");  // as sent, a path included
  // The line break inside the data stays; the one before the boundary belongs to the boundary.
  EXPECT_EQ((*parts)[1].data, "line1\r\nline2");
  EXPECT_EQ((*parts)[1].headers.find("content-type")->second, "text/plain");
  // The second "a" is a part of its own, with empty data.
  EXPECT_EQ((*parts)[2].data, "");
}

TEST(MultipartTest, BodiesThatDoNotFollowTheBoundary) {
  // An empty body, a missing end and a different boundary.
  for (const char* body : {"", "--b1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
                           "--other\r\n\r\nx\r\n--other--"}) {
    EXPECT_FALSE(ParseMultipartForm("multipart/form-data; boundary=b1", body).has_value()) << body;
  }
  EXPECT_FALSE(ParseMultipartForm("multipart/form-data", "--b1--").has_value());  // no boundary
  EXPECT_FALSE(ParseMultipartForm("application/json", "{}").has_value());
}

}  // namespace
}  // namespace vireon::http
