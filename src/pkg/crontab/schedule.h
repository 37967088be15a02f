#pragma once
// Cron expressions: six fields (second minute hour day-of-month month day-of-week), five
// (the day of week is then "*") or a descriptor ("@daily", ...), and the search for the next
// moment an expression allows, in the process's local time zone (TZ).

#include <cstdint>
#include <string_view>

#include "utils/status.h"
#include "utils/time_source.h"

namespace vireon::crontab {

// Bit i of a field: value i is allowed. Bit 63 (kStarBit): the field was "*" or "?", which
// only the two day fields look at.
inline constexpr uint64_t kStarBit = uint64_t{1} << 63;

struct Schedule {
  uint64_t Second = 0;
  uint64_t Minute = 0;
  uint64_t Hour = 0;
  uint64_t Day = 0;    // of the month, 1-31
  uint64_t Month = 0;  // 1-12
  uint64_t Week = 0;   // day of week, Sunday 0
};

// Fails with the first fault met, fields from left to right.
Result<Schedule> Parse(std::string_view expression);

// The first whole second strictly after t that the schedule allows in local time, searched
// up to the end of the fifth year after t's; the zero time point when there is none. A local
// time that a clock change skips does not exist that night and is passed over; one that
// comes twice (the hour repeated when the clock goes back) is allowed at both showings.
utils::TimePoint Next(const Schedule& schedule, utils::TimePoint t);

}  // namespace vireon::crontab
