#pragma once
// The small XML both WeChat callbacks exchange: flat documents (a root holding elements of
// text) read without trusting the sender, and nested replies written with escaped text or
// character-data sections.
//
// Reading never expands entities, loads no DTD and goes to no network: a document with a
// document type declaration is refused, and only text and character-data children count.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/status.h"

namespace vireon::wxcrypt {

// Larger documents are refused before they are parsed.
inline constexpr std::size_t kMaxXmlBytes = 256 * 1024;

struct FlatXml {
  std::string root;
  // The root's child elements in order: name and text.
  std::vector<std::pair<std::string, std::string>> fields;
  // The first child of that name, or nullptr.
  const std::string* Find(std::string_view name) const;
  // Its text, "" when absent.
  std::string Text(std::string_view name) const;
};

// The root's name may be anything. Malformed XML, a DTD or more than kMaxXmlBytes fail with the
// parser's message.
Result<FlatXml> ReadFlatXml(std::string_view document);

struct XmlElement {
  std::string name;
  std::string text;
  bool cdata = false;  // text written as a character-data section
  std::vector<XmlElement> children;
};

// The element with its children in order, no declaration, no white space between elements.
std::string WriteXml(const XmlElement& root);

}  // namespace vireon::wxcrypt
