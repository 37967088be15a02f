/*
 * Turns a cron expression into one bit set per field and finds the next local time that all the
 * sets allow. Parse splits the expression and hands each field to ParseField and ParseRange, while
 * ParseDescriptor builds the sets for words such as "@daily" directly. Next converts an instant to
 * a local date and time, lets NextCivil step that forward to a match, and converts it back.
 * Because the zone's offset may change on the way, Next accepts a match only if the offset held
 * until then, and otherwise searches again from the change.
 */
#include "pkg/crontab/schedule.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

namespace vireon::crontab {

namespace {

// Both limits are inclusive. The largest value is 59, so every field fits into the bits of one
// uint64_t.
struct Bounds {
  int min;
  int max;
  bool names;  // months or weekdays by their three-letter names
};
constexpr Bounds kSeconds{0, 59, false}, kMinutes{0, 59, false}, kHours{0, 23, false},
    kDays{1, 31, false}, kMonths{1, 12, true}, kWeeks{0, 6, true};

constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view kWeekNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

std::string Str(std::string_view s) { return std::string(s); }

// Keeps empty parts and returns at least one, so callers may read element 0 unchecked: "1,,2"
// gives "1", "" and "2". The parts are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars does not accept a plus sign.
  if (begin != end && *begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, v);
  if (text.empty() || ec != std::errc() || p != end) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Status::Error("Failed to parse int from " + Str(text) + ": parsing \"" + Str(text) + "\": " + why);
  }
  if (v < 0) return Status::Error("Negative number (" + std::to_string(v) + ") not allowed: " + Str(text));
  return v;
}

Result<int64_t> ParseIntOrName(std::string_view text, const Bounds& b) {
  if (b.names) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The minimum tells the two named fields apart: months start at 1, weekdays at 0.
    if (b.min == 1) {
      for (int i = 0; i < 12; ++i)
        if (lower == kMonthNames[i]) return int64_t{i + 1};
    } else {
      for (int i = 0; i < 7; ++i)
        if (lower == kWeekNames[i]) return int64_t{i};
    }
  }
  return ParseInt(text);
}

// Reads one item of a list: a value, "low-high" or "*", each with an optional "/step". In the
// minutes field "10-30/10" sets bits 10, 20 and 30.
Result<uint64_t> ParseRange(std::string_view range, const Bounds& b) {
  const auto slashed = Split(range, '/');
  const auto hyphened = Split(slashed[0], '-');
  const std::string_view low = hyphened[0];
  int64_t start = 0, end = 0, step = 1;
  uint64_t extra = 0;
  const bool single = hyphened.size() == 1;
  if (low == "*" || low == "?") {
    start = b.min;
    end = b.max;
    extra = kStarBit;
  } else {
    auto s = ParseIntOrName(low, b);
    if (!s.ok()) return s.status();
    start = end = *s;
    if (hyphened.size() == 2) {
      auto e = ParseIntOrName(hyphened[1], b);
      if (!e.ok()) return e.status();
      end = *e;
    } else if (hyphened.size() > 2) {
      return Status::Error("Too many hyphens: " + Str(range));
    }
  }
  if (slashed.size() == 2) {
    auto s = ParseInt(slashed[1]);
    if (!s.ok()) return s.status();
    step = *s;
    // In the minutes field that example gives 5, 20, 35 and 50.
    if (single) end = b.max;  // "5/15": from 5 to the end of the field
  } else if (slashed.size() > 2) {
    return Status::Error("Too many slashes: " + Str(range));
  }
  // These checks also keep the shift below within the 64 bits.
  if (start < b.min)
    return Status::Error("Beginning of range (" + std::to_string(start) + ") below minimum (" +
                         std::to_string(b.min) + "): " + Str(range));
  if (end > b.max)
    return Status::Error("End of range (" + std::to_string(end) + ") above maximum (" +
                         std::to_string(b.max) + "): " + Str(range));
  if (start > end)
    return Status::Error("Beginning of range (" + std::to_string(start) + ") beyond end of range (" +
                         std::to_string(end) + "): " + Str(range));
  // A step of 0 would never reach the end of the range.
  if (step == 0) return Status::Error("Step of range (0) must be positive: " + Str(range));
  uint64_t bits = extra;
  for (int64_t i = start; i <= end; i += step) bits |= uint64_t{1} << i;
  return bits;
}

Result<uint64_t> ParseField(std::string_view field, const Bounds& b) {
  uint64_t bits = 0;
  for (std::string_view range : Split(field, ',')) {
    // Empty items are skipped, so "1,,2" means the same as "1,2".
    if (range.empty()) continue;
    auto r = ParseRange(range, b);
    if (!r.ok()) return r.status();
    bits |= *r;
  }
  return bits;
}

// The same set that ParseRange gives for "*", star mark included.
uint64_t All(const Bounds& b) {
  uint64_t bits = kStarBit;
  for (int i = b.min; i <= b.max; ++i) bits |= uint64_t{1} << i;
  return bits;
}

// Matches the exact lower-case words. Here zero is the set holding only the value 0, and first the
// set holding only 1, so "@monthly" means 00:00:00 on day 1.
Result<Schedule> ParseDescriptor(std::string_view d) {
  const uint64_t zero = 1, first = uint64_t{1} << 1;
  if (d == "@yearly" || d == "@annually") return Schedule{zero, zero, zero, first, first, All(kWeeks)};
  if (d == "@monthly") return Schedule{zero, zero, zero, first, All(kMonths), All(kWeeks)};
  if (d == "@weekly") return Schedule{zero, zero, zero, All(kDays), All(kMonths), zero};
  if (d == "@daily" || d == "@midnight") return Schedule{zero, zero, zero, All(kDays), All(kMonths), All(kWeeks)};
  if (d == "@hourly") return Schedule{zero, zero, All(kHours), All(kDays), All(kMonths), All(kWeeks)};
  return Status::Error("Unrecognized descriptor: " + Str(d));
}

// A local date and time of day, without zone.
struct Civil {
  int year, month, day, hour, minute, second;
};

// Bit v stands for the value v itself, so for days and months bit 0 stays unused.
bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

// The month must be 1 to 12. Of the century years only those divisible by 400 are leap years: 2000
// has 29 days in February, 2100 has 28.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Sunday 0.
int Weekday(const Civil& c) {
  const std::chrono::year_month_day ymd{std::chrono::year(c.year), std::chrono::month(c.month),
                                        std::chrono::day(c.day)};
  return static_cast<int>(std::chrono::weekday(std::chrono::sys_days(ymd)).c_encoding());
}

// Leaves the day alone, so the caller must first make sure it exists in the next month; both
// callers set it to 1.
void AddMonth(Civil& c) {
  if (++c.month > 12) {
    c.month = 1;
    ++c.year;
  }
}
void AddDay(Civil& c) {
  if (++c.day > DaysInMonth(c.year, c.month)) {
    c.day = 1;
    AddMonth(c);
  }
}
void AddHour(Civil& c) {
  if (++c.hour == 24) {
    c.hour = 0;
    AddDay(c);
  }
}
void AddMinute(Civil& c) {
  if (++c.minute == 60) {
    c.minute = 0;
    AddHour(c);
  }
}
// Carries through all the units: one second after 31 December 23:59:59 is 1 January 00:00:00 of
// the next year.
void AddSecond(Civil& c) {
  if (++c.second == 60) {
    c.second = 0;
    AddMinute(c);
  }
}

bool DayMatches(const Schedule& s, const Civil& c) {
  const bool dom = Has(s.Day, c.day), dow = Has(s.Week, Weekday(c));
  // With a star in either field both must match, so day 1 with any weekday means just day 1. With
  // both restricted one is enough: day 13 and Friday match every 13th and every Friday.
  if ((s.Day & kStarBit) || (s.Week & kStarBit)) return dom && dow;
  return dom || dow;
}

// The local clock under a fixed offset from UTC.
Civil ToCivil(std::time_t t, long offset) {
  // The offset is added first and the sum read as UTC, so no zone rules interfere. FromCivil
  // reverses this.
  const std::time_t local = t + offset;
  std::tm tm{};
  ::gmtime_r(&local, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::time_t FromCivil(const Civil& c, long offset) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  return ::timegm(&tm) - offset;
}

// The local zone's offset from UTC at t, in seconds east.
long OffsetAt(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// The first instant in (from, until] whose offset is not `offset`, or until + 1 when the
// offset holds all along. Zones change their offset at most a few times a year, never twice
// within hours, so steps of six hours find every change and halving pins it to the second.
std::time_t NextChange(std::time_t from, std::time_t until, long offset) {
  constexpr std::time_t kStep = 6 * 3600;
  for (std::time_t lo = from; lo < until;) {
    std::time_t hi = std::min(until, lo + kStep);
    if (OffsetAt(hi) != offset) {
      // Throughout the halving lo still has the old offset and hi a different one, so hi ends as
      // the first second after the change. Six hours are 21600 seconds, so 15 halvings are enough.
      while (hi - lo > 1) {
        const std::time_t mid = lo + (hi - lo) / 2;
        (OffsetAt(mid) != offset ? hi : lo) = mid;
      }
      return hi;
    }
    lo = hi;
  }
  return until + 1;
}

// The search on the local clock from the second after c; false past the horizon year.
bool NextCivil(const Schedule& s, Civil& t, int horizon) {
  AddSecond(t);
  bool advanced = false;
wrap:
  // Ends the search for dates that never come, such as 30 February.
  if (t.year > horizon) return false;
  while (!Has(s.Month, t.month)) {
    if (!advanced) {
      advanced = true;
      // Must come before AddMonth, or 31 January would become 31 February.
      t.day = 1;
      t.hour = t.minute = t.second = 0;
    }
    AddMonth(t);
    if (t.month == 1) goto wrap;
  }
  while (!DayMatches(s, t)) {
    if (!advanced) {
      advanced = true;
      t.hour = t.minute = t.second = 0;
    }
    AddDay(t);
    // Back at day 1 the month has changed, so it has to be checked again from the top; the smaller
    // units below do likewise when they roll over.
    if (t.day == 1) goto wrap;
  }
  while (!Has(s.Hour, t.hour)) {
    if (!advanced) {
      advanced = true;
      t.minute = t.second = 0;
    }
    AddHour(t);
    if (t.hour == 0) goto wrap;
  }
  while (!Has(s.Minute, t.minute)) {
    if (!advanced) {
      advanced = true;
      t.second = 0;
    }
    AddMinute(t);
    if (t.minute == 0) goto wrap;
  }
  while (!Has(s.Second, t.second)) {
    advanced = true;
    AddSecond(t);
    if (t.second == 0) goto wrap;
  }
  return true;
}

}  // namespace

// The fields are second, minute, hour, day, month and weekday, separated by any run of white
// space. Only the weekday may be left out: "0 30 9 * *" means 09:30:00 every day.
Result<Schedule> Parse(std::string_view expression) {
  if (!expression.empty() && expression.front() == '@') return ParseDescriptor(expression);
  std::vector<std::string_view> fields;
  const char* ws = " \t\n\r\f\v";
  for (size_t at = expression.find_first_not_of(ws); at != std::string_view::npos;) {
    size_t end = expression.find_first_of(ws, at);
    fields.push_back(expression.substr(at, end == std::string_view::npos ? end : end - at));
    at = end == std::string_view::npos ? end : expression.find_first_not_of(ws, end);
  }
  if (fields.size() != 5 && fields.size() != 6)
    return Status::Error("Expected 5 or 6 fields, found " + std::to_string(fields.size()) + ": " + Str(expression));
  Schedule s;
  // The two arrays run in parallel and must keep the order of the fields.
  const Bounds* bounds[] = {&kSeconds, &kMinutes, &kHours, &kDays, &kMonths, &kWeeks};
  uint64_t* sets[] = {&s.Second, &s.Minute, &s.Hour, &s.Day, &s.Month, &s.Week};
  for (size_t i = 0; i < 6; ++i) {
    auto bits = ParseField(i < fields.size() ? fields[i] : std::string_view("*"), *bounds[i]);
    if (!bits.ok()) return bits.status();
    *sets[i] = *bits;
  }
  return s;
}

// Returns the first match strictly after t, or a default TimePoint when there is none up to the
// horizon year.
utils::TimePoint Next(const Schedule& s, utils::TimePoint t) {
  using namespace std::chrono;
  // Fractions are dropped downwards, also before 1970: from 10:00:00.5 the first candidate is
  // 10:00:01.
  std::time_t after = floor<seconds>(t).time_since_epoch().count();
  // Fixed once, so restarts at offset changes do not push the limit further out.
  const int horizon = ToCivil(after + 1, OffsetAt(after + 1)).year + 5;
  // The local clock runs evenly between two changes of the zone's offset: search each such
  // stretch on its own clock, from the first instant after `after`. A time the clock skips
  // belongs to no stretch; one it shows twice belongs to two, and counts in each.
  for (;;) {
    // Taken at the first candidate second, not at `after`, which may still lie before a change.
    const long offset = OffsetAt(after + 1);
    Civil c = ToCivil(after, offset);
    if (!NextCivil(s, c, horizon)) return {};
    const std::time_t at = FromCivil(c, offset);
    const std::time_t change = NextChange(after + 1, at, offset);
    // A change exactly at the match rules it out too, since the clock then already shows another
    // time.
    if (change > at) return utils::TimePoint(seconds(at));
    // The next round starts exactly at the change. If the clock jumps from 02:00 to 03:00, a 02:30
    // match is discarded here and the search goes on from 03:00.
    after = change - 1;
  }
}

}  // namespace vireon::crontab
