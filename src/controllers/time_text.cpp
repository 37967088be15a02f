/*
 * Turns time texts into clock times or into the forms the API answers with. ParseRfc3339 reads
 * fixed positions with Digits, checks the ranges, then applies the fraction and the zone offset.
 * The stored-time helpers work on texts of the server's local time, which carry no zone.
 */
#include "controllers/time_text.h"

#include <chrono>

#include "models/exec_sql.h"

namespace vireon::controllers {
namespace {

// Reads exactly n digits at pos. On false, *out may be untouched or half built. Callers here pass
// n up to 9, which an int can hold.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  *out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    *out = *out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<utils::TimePoint> ParseRfc3339(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return Status::Error("cannot parse time \"" + std::string(text) + "\""); };
  int y, mo, d, h, mi, s;
  // The size test must stand before the first text[...] access: 19 characters of date and time
  // plus at least one of zone.
  if (!Digits(text, 0, 4, &y) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
      text[7] != '-' || !Digits(text, 8, 2, &d) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text, 11, 2, &h) || text[13] != ':' || !Digits(text, 14, 2, &mi) || text[16] != ':' ||
      !Digits(text, 17, 2, &s) || h > 23 || mi > 59 || s > 59) {
    return bad();
  }
  // Catches days the month lacks, such as 2023-02-29.
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n < 1 || n > 9) return bad();
    int frac = 0;
    Digits(text, start, n, &frac);
    // Scales to nanoseconds: ".25" reads 25 with n = 2, and seven steps of ten make it 250000000.
    nanos = frac;
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int offset_s = 0;
  std::string_view zone = text.substr(pos);
  if (zone != "Z" && zone != "z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, &oh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // The offset is subtracted below to reach UTC: 12:00:00+02:00 gives 7200 seconds, hence
    // 10:00:00Z.
    offset_s = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  auto secs = (sys_days(date) + hours(h) + minutes(mi) + seconds(s - offset_s)).time_since_epoch();
  // The clock's nanoseconds reach about 292 years either side of 1970 (not the zero time).
  constexpr auto kReach = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  // Compared in whole seconds, because the cast to the clock's finer unit would overflow first.
  if (secs > kReach || secs < -kReach)
    return Status::Error("time out of range \"" + std::string(text) + "\"");
  return utils::TimePoint(duration_cast<system_clock::duration>(secs) + nanoseconds(nanos));
}

std::string StoredTimeToRfc3339(const std::string& stored) {
  return models::detail::TimestampToRfc3339(stored);
}

std::string StoredTimeToLocalText(const std::string& stored) {
  if (stored.size() < 19) return std::string(kZeroLocalText);
  std::string text = stored.substr(0, 19);
  // Overwrites a possible "T": "2024-05-01T10:00:00.5" gives "2024-05-01 10:00:00".
  text[10] = ' ';
  return text;
}

std::string LocalDate(utils::TimePoint t) { return utils::FormatLocalTime(t).substr(0, 10); }

}  // namespace vireon::controllers
