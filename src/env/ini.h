#pragma once
// The settings file reader: an INI text with sections, keys matched without regard to case.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireon::env {

class IniFile {
 public:
  // Parses INI text: "[section]" headers, "key = value" lines, "#" and ";" comments.
  // A value wrapped in double quotes loses them. Later duplicates win.
  static IniFile Parse(std::string_view text);
  // Reads a file; a missing or unreadable file gives an empty set of keys.
  static IniFile Load(const std::string& path);

  // The raw value of a key in a section ("" = outside sections), case-insensitive.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // The NAME of every whole value "${NAME}" or "${NAME||fallback}", each once.
  std::vector<std::string> ReferencedEnvNames() const;

 private:
  std::map<std::string, std::string> values_;  // "section\nkey", both lower case
};

}  // namespace vireon::env
