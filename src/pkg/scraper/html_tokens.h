#pragma once
// A stream of HTML tokens without a tree: what the page scraper walks. Tree builders insert
// implied head and body elements (and their events), which would move where a walk that
// stops at the body stops; a tokenizer reports only what the page holds.
//
// Tag and attribute names come lowercased (ASCII); texts and attribute values have their
// character references decoded. The contents of script, style, textarea, title, xmp, iframe,
// noembed, noframes and noscript are one text token up to their end tag (character references
// decoded in title and textarea only); everything after plaintext is text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vireon::pkg::scraper {

enum class TokenType { kError, kText, kStartTag, kEndTag, kSelfClosingTag, kComment, kDoctype };

struct Attribute {
  std::string key;
  std::string value;
};

struct Token {
  TokenType type = TokenType::kError;
  std::string data;  // the tag name, the text, the comment or the doctype
  std::vector<Attribute> attr;
};

// Reads tokens from a text that must outlive it. Not thread-safe.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input) : in_(input) {}
  // The next token; kError at the end of the input, and from then on.
  Token Next();

 private:
  Token Tag(bool end);
  Token Until(TokenType type, size_t from, std::string_view end);
  Token Text();
  Token RawText();

  std::string_view in_;
  size_t pos_ = 0;
  std::string raw_tag_;  // the element whose raw contents come next
};

// The text with its character references decoded (numeric ones and the common names;
// unknown names stay as written).
std::string UnescapeString(std::string_view s);

}  // namespace vireon::pkg::scraper
