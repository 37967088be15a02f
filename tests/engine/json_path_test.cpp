/*
 * Checks what QueryJsonPath finds in raw JSON text for a dotted path, through the two readings of
 * its result: Text() and ArrayLength(). One shared document serves the ordinary lookups, while
 * truncated, fanned-out and very deep documents are built inside their own tests. A path that
 * finds nothing is expected to answer an empty text and a length of -1, not an error.
 */
#include "engine/json_path.h"

#include <gtest/gtest.h>

namespace vireon::engine {
namespace {

// The odd spellings are deliberate: 2.50 and 1e21 show numbers being rewritten, and the uneven
// spaces in "obj" show containers being answered as written.
constexpr const char* kDoc =
    R"({"a":{"output":[{"name":"x","n":1},{"name":"y","n":2.50}],"status":"done"},)"
    R"("b c":{"k-1":"v\u00e9\n","big":1e21,"neg":-7,"t":true,"f":false,"z":null},)"
    R"("obj":{"z":1, "y" : [ 1 , 2 ]}})";

TEST(JsonPathTest, AnswersTheTextOfEachKindOfResult) {
  struct Case {
    const char* path;
    const char* text;
  };
  // Numbers are normalised (2.50 gives "2.5"), but objects and arrays keep their source spacing.
  // The index 18446744073709551616 is 2^64, which would wrap to element 0 in 64-bit arithmetic; it
  // has to find nothing instead. Null and a missing key both answer "", so Text() cannot tell them
  // apart.
  const Case cases[] = {
      {"a.output.0.name", "x"},
      {"a.output.1.n", "2.5"},
      {"a.output.0.n", "1"},
      {"a.output.#", "2"},
      {"a.output.#.name", R"(["x","y"])"},
      {"a.output.5.name", ""},
      {"a.output.99999999999999999999.name", ""},
      {"a.output.18446744073709551616", ""},
      {"a.status", "done"},
      {"a.st*", "done"},
      {"a.*put.1.name", "y"},
      {"b c.k-1", "v\xc3\xa9\n"},
      {"b c.big", "1000000000000000000000"},
      {"b c.neg", "-7"},
      {"b c.t", "true"},
      {"b c.f", "false"},
      {"b c.z", ""},
      {"obj", R"({"z":1, "y" : [ 1 , 2 ]})"},
      {"obj.y", "[ 1 , 2 ]"},
      {" a.status", ""},
      {"a.status.more", ""},
      {"missing", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryJsonPath(kDoc, c.path).Text(), c.text) << c.path;
  }
}

TEST(JsonPathTest, CountsArrayElements) {
  EXPECT_EQ(QueryJsonPath(kDoc, "a.output").ArrayLength(), 2);
  EXPECT_EQ(QueryJsonPath(kDoc, "obj.y").ArrayLength(), 2);
  EXPECT_EQ(QueryJsonPath(kDoc, "a.status").ArrayLength(), -1);
  // An empty path selects nothing, not the whole document, so even a valid empty array gives -1
  // and not 0.
  EXPECT_EQ(QueryJsonPath("[]", "").ArrayLength(), -1);
}

TEST(JsonPathTest, SurvivesBrokenText) {
  // Each text stops at a different point, such as after a key's colon, where element 1 would
  // begin, or on a lone backslash inside a string.
  for (const char* doc : {"", "{", R"({"a":)", R"({"a":[1,)", R"({"a":"\)", "[[[["}) {
    EXPECT_EQ(QueryJsonPath(doc, "a.1").Text(), "") << doc;
  }
}

TEST(JsonPathTest, FansOutAtEveryHash) {
  const char* doc = R"({"m":[{"r":[{"v":1},{"v":2}]},{"r":[]},{"r":[{"w":0},{"v":3}]},{"x":1}]})";
  // The first "r" gives [1,2], the empty one [], and the third [3], because its element without
  // "v" is skipped. The last "m" element has no "r" and leaves no entry at all.
  EXPECT_EQ(QueryJsonPath(doc, "m.#.r.#.v").Text(), "[[1,2],[],[3]]");
  EXPECT_EQ(QueryJsonPath(doc, "m.#.r.#").Text(), "[2,0,2]");
  EXPECT_EQ(QueryJsonPath(doc, "m.2.r.1.v").Text(), "3");
}

// A path as long as the document is deep: walked without a stack frame per part, and each
// level's text read once.
TEST(JsonPathTest, WalksVeryDeepPaths) {
  constexpr int kDepth = 40000;
  std::string doc, path;
  for (int i = 0; i < kDepth; ++i) {
    doc += R"({"k":[)";
    path += i ? ".k.0" : "k.0";
  }
  doc += "7";
  for (int i = 0; i < kDepth; ++i) doc += "]}";
  // The extra ".more" below asks for a key inside the number 7, which finds nothing even at full
  // depth.
  EXPECT_EQ(QueryJsonPath(doc, path).Text(), "7");
  EXPECT_EQ(QueryJsonPath(doc, path + ".more").Text(), "");
  // Each "#" reads its elements to their ends: fewer levels, still far more than a stack
  // frame per level would survive in a small thread stack.
  constexpr int kHashes = 3000;
  std::string hashes;
  for (int i = 0; i < kHashes; ++i) hashes += i ? ".k.#" : "k.#";
  std::string shallow;
  for (int i = 0; i < kHashes; ++i) shallow += R"({"k":[)";
  for (int i = 0; i < kHashes; ++i) shallow += "]}";
  // Each "#" wraps its matches in one array and the innermost array is empty, so the answer is
  // 3000 nested pairs of brackets with nothing inside.
  EXPECT_EQ(QueryJsonPath(shallow, hashes + ".x").Text(), "[" + std::string(kHashes - 1, '[') + std::string(kHashes - 1, ']') + "]");
  // Swapping the last "0" for "#" counts the deepest array, which holds just the 7.
  EXPECT_EQ(QueryJsonPath(doc, path.substr(0, path.size() - 1) + "#").Text(), "1");
}

}  // namespace
}  // namespace vireon::engine
