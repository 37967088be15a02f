/*
 * Turns INI text into one flat map and answers look-ups from it. Parse walks the lines, carrying
 * the current section along, and stores values under the key that Compose builds; Get builds its
 * key the same way, which is what makes the two agree.
 */
#include "env/ini.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vireon::env {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Parse splits at line breaks, so no parsed name contains one, and the separator keeps ("ab", "c")
// apart from ("a", "bc").
std::string Compose(std::string_view section, std::string_view key) {
  return Lower(section) + '\n' + Lower(key);
}

}  // namespace

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  std::string section;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // byte-order mark
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    // A last line without a line break leaves an empty view, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(Trim(line.substr(1, line.size() - 2)));
      continue;
    }
    // The first "=" splits the line, so "url = a=b" stores "a=b".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    // The size test keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (key.empty()) continue;
    ini.values_[Compose(section, key)] = std::string(value);
  }
  return ini;
}

IniFile IniFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return Parse(ss.str());
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  auto it = values_.find(Compose(section, key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> IniFile::ReferencedEnvNames() const {
  std::vector<std::string> names;
  for (const auto& [key, v] : values_) {
    if (v.size() < 3 || !v.starts_with("${") || !v.ends_with("}")) continue;
    // "${DB||x}" has 8 characters: the 5 from index 2 are "DB||x", cut at the bar to "DB".
    std::string name = v.substr(2, v.size() - 3);
    if (auto bar = name.find("||"); bar != std::string::npos) name.resize(bar);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

}  // namespace vireon::env
