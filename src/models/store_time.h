#pragma once
// The time texts the store writes into its timestamp columns.

#include <string>

namespace vireon::models {

// The process clock's current local time, "YYYY-MM-DD hh:mm:ss".
std::string NowText();

}  // namespace vireon::models
