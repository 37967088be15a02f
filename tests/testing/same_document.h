#pragma once
// Whether two JSON documents are the same down to the kinds of their numbers and the sign of a
// zero, unlike Json's ==, which takes 1, 1u and 1.0 (and 0.0 and -0.0) for equal.

#include <cmath>
#include <cstddef>

#include "utils/json.h"

namespace vireon::testing {

inline bool SameDocument(const json::Json& a, const json::Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!SameDocument(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !SameDocument(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

}  // namespace vireon::testing
