#pragma once
// The size a PNG's header declares, for the tests of the nodes that make pictures.

#include <cstdint>
#include <string>
#include <utility>

namespace vireon::apps::testing {

// Width and height from a PNG's header; {0, 0} for anything else.
inline std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be(16), be(20)};
}

}  // namespace vireon::apps::testing
