#pragma once
// OPML 2.0 subscription lists, read and written with libxml2 (nothing loaded from outside).
//
// Thread-safety: values; every function may be called from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vireon::feed {

struct Outline {
  std::vector<Outline> Outlines;
  std::string Text, Type, IsComment, IsBreakpoint, Created, Category, XMLURL, HTMLURL, URL,
      Language, Title, Version, Description;
};

struct OpmlHead {
  std::string Title, DateCreated, DateModified, OwnerName, OwnerEmail, OwnerID, Docs,
      ExpansionState, VertScrollState, WindowTop, WindowBottom, WindowLeft, WindowRight;
};

class OPML {
 public:
  std::string Version;
  OpmlHead Head;
  std::vector<Outline> Body;

  // The body's top-level outlines.
  const std::vector<Outline>& Outlines() const { return Body; }
  // The document: the XML declaration, a line break, then the elements indented with one
  // tab per level; empty attributes (but "text") and empty head elements (but "title")
  // left out.
  Result<std::string> XML() const;
};

// The XML reader's error for anything that is not an "opml" document.
Result<OPML> NewOPML(std::string_view document);

}  // namespace vireon::feed
