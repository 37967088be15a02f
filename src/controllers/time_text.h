#pragma once
// Time texts of the API's answers: stored column texts and RFC 3339 texts turned into the
// forms the answers carry.

#include <string>
#include <string_view>

#include "utils/status.h"
#include "utils/timefmt.h"

namespace vireon::controllers {

// The zero time as an RFC 3339 text and as a "YYYY-MM-DD hh:mm:ss" text.
inline constexpr std::string_view kZeroRfc3339 = "0001-01-01T00:00:00Z";
inline constexpr std::string_view kZeroLocalText = "0001-01-01 00:00:00";

// "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)"; times the process clock cannot hold
// (before 1678 or after 2261, so also the zero time) are refused.
Result<utils::TimePoint> ParseRfc3339(std::string_view text);
// A stored local time ("YYYY-MM-DD hh:mm:ss", also with "T" or a fraction) as RFC 3339 in
// the local zone; "" and unreadable texts give the zero time.
std::string StoredTimeToRfc3339(const std::string& stored);
// A stored local time as "YYYY-MM-DD hh:mm:ss"; "" gives the zero time.
std::string StoredTimeToLocalText(const std::string& stored);
// The local date of t, "YYYY-MM-DD".
std::string LocalDate(utils::TimePoint t);

}  // namespace vireon::controllers
