#pragma once
// libxml2 helpers shared by the feed and OPML readers, for them alone.

#include <libxml/tree.h>

#include <string_view>

namespace vireon::feed::detail {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

inline std::string_view Name(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

}  // namespace vireon::feed::detail
