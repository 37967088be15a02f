#pragma once
// The choice lists of the chart pages: {"list": [{"value": id, "label": name}, ...]}.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "utils/json.h"

namespace vireon::controllers {

struct OptionItem {
  int64_t value = 0;
  std::string label;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("value", &OptionItem::value),
                           json::Field("label", &OptionItem::label));
  }
};
struct OptionList {
  std::vector<OptionItem> list;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("list", &OptionList::list));
  }
};

}  // namespace vireon::controllers
