#pragma once
// Time texts of the server; the time itself comes from utils/time_source.h. Local times
// follow the process's time zone (TZ); a change of TZ takes effect after tzset().

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/status.h"
#include "utils/time_source.h"

namespace vireon::utils {

// "YYYY-MM-DD hh:mm:ss" in local time.
// Conversions to and from local time are cached per thread; call this after changing the
// process's time zone (TZ and tzset).
void TimeZoneChanged();
// Moves at each TimeZoneChanged: a cache of local time texts is good while it stays.
uint64_t TimeZoneGeneration();

std::string FormatLocalTime(TimePoint t);
// The same appended to out, where log lines are built.
void AppendLocalTime(std::string& out, TimePoint t);
// "YYYY-MM-DD hh:mm:ss" in UTC, the form SQLite's CURRENT_TIMESTAMP writes.
std::string FormatUtcTime(TimePoint t);
// "YYYY-MM-DD hh:mm:ss.mmm" in local time.
std::string FormatLocalTimeMs(TimePoint t);
// RFC 3339 in local time: up to nine fractional digits with trailing zeros dropped (none
// when the fraction is zero), then the zone offset "+hh:mm", or "Z" when it is zero.
std::string FormatRfc3339(TimePoint t);

// Reads "YYYY-MM-DD hh:mm:ss" with an optional fraction of 1 to 9 digits as local time.
Result<TimePoint> ParseLocalTime(std::string_view text);
// The same read as UTC (the texts FormatUtcTime writes).
Result<TimePoint> ParseUtcTime(std::string_view text);

}  // namespace vireon::utils
