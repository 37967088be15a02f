#pragma once
// The password-strength rule of user accounts.

#include <string_view>

#include "utils/status.h"

namespace vireon::utils {

// OK when acceptable, else the first failed test's message; lengths count bytes (5..20).
Status CheckPasswordLever(std::string_view password);

}  // namespace vireon::utils
