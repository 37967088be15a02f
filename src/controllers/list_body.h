#pragma once
// The body of a paged list request that filters by a keyword.

#include <cstdint>
#include <string>
#include <tuple>

#include "utils/json.h"

namespace vireon::controllers {

struct ListBody {
  int64_t limit = 0, offset = 0;
  std::string keyword;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("limit", &ListBody::limit), json::Field("offset", &ListBody::offset),
                           json::Field("keyword", &ListBody::keyword));
  }
};

}  // namespace vireon::controllers
