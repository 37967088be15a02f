#pragma once
// The password-strength rule of user accounts.

#include <cstddef>
#include <string_view>

#include "utils/status.h"

namespace vireon::utils {

inline constexpr std::size_t kMaxPasswordBytes = 128;
// OK when acceptable, else the first failed test's message; lengths count bytes (5..128).
Status CheckPasswordLever(std::string_view password);

}  // namespace vireon::utils
