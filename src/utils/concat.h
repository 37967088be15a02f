#pragma once
// Texts joined into one string with a single allocation: the keys of a run's state are built
// several times a run, and `"prefix" + text` grew each of them twice.

#include <initializer_list>
#include <string>
#include <string_view>

namespace vireon::utils {

inline std::string Concat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace vireon::utils
