/*
 * Collects the tables that static objects hand in into one process-wide map, and answers lookups
 * from it by exact name or by folder prefix. The map takes no lock, so registration must be over
 * before other threads read.
 */
#include "utils/embedded.h"

#include <map>

namespace vireon::utils {

namespace {

// Built at first use, so registrations in other source files work whatever order static objects
// are constructed in.
std::map<std::string, std::string_view, std::less<>>& Files() {
  static std::map<std::string, std::string_view, std::less<>> files;
  return files;
}

}  // namespace

EmbeddedRegistration::EmbeddedRegistration(const EmbeddedEntry* entries) {
  for (const EmbeddedEntry* e = entries; e->name != nullptr; ++e) {
    Files()[e->name] = std::string_view(e->begin, static_cast<std::size_t>(e->end - e->begin));
  }
}

const std::string_view* FindEmbedded(std::string_view name) {
  auto it = Files().find(name);
  return it == Files().end() ? nullptr : &it->second;
}

bool IsEmbeddedFolder(std::string_view name) {
  std::string prefix = std::string(name) + "/";
  // The slash keeps "static-old/x" from counting as part of "static".
  auto it = Files().lower_bound(prefix);
  return it != Files().end() && it->first.starts_with(prefix);
}

std::vector<std::string> ListEmbedded(std::string_view folder) {
  std::string prefix = std::string(folder) + "/";
  std::vector<std::string> out;
  for (auto it = Files().lower_bound(prefix); it != Files().end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

}  // namespace vireon::utils
