#pragma once
// Files embedded in the executable at build time (the editor and the example workflows),
// found by their names, such as "static/index.html" or "examples/IF-ELSE.json".

#include <string>
#include <string_view>
#include <vector>

namespace vireon::utils {

struct EmbeddedEntry {
  const char* name;
  const char* begin;
  const char* end;
};

// Adds a generated table of entries (ending with a null name); done by static objects.
class EmbeddedRegistration {
 public:
  explicit EmbeddedRegistration(const EmbeddedEntry* entries);
};

// The content of an embedded file; nullptr when there is no file of that name.
const std::string_view* FindEmbedded(std::string_view name);
// True when some embedded file lies below the folder name (no trailing "/").
bool IsEmbeddedFolder(std::string_view name);
// The names of the files directly or indirectly below a folder, in name order.
std::vector<std::string> ListEmbedded(std::string_view folder);

}  // namespace vireon::utils
