// Feed dates: the RFC 822 family of RSS and the RFC 3339 family of Atom and JSON Feed.

#include <cctype>
#include <chrono>
#include <cstdio>

#include "pkg/feed/feed.h"

namespace vireon::feed {
namespace {

// A forward-only reader over the text. Nothing is put back after a failed read, so callers give up
// or test with Peek first.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool End() const { return i >= s.size(); }
  // The '\0' at the end matches no expected separator, so callers can compare without testing End
  // first.
  char Peek() const { return End() ? '\0' : s[i]; }
  void Blanks() {
    while (!End() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
  }
  // n digits exactly (n_max more allowed); -1 when there are fewer.
  int64_t Digits(int n_min, int n_max, int* got = nullptr) {
    int64_t v = 0;
    int n = 0;
    while (n < n_max && !End() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i] - '0');
      ++i, ++n;
    }
    // The digit count tells apart values that look equal as numbers: "06" and "0006" as years, or
    // "5" and "005" as fractions.
    if (got) *got = n;
    return n < n_min ? -1 : v;
  }
  std::string Word() {
    std::string w;
    while (!End() && std::isalpha(static_cast<unsigned char>(s[i]))) {
      w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))));
      ++i;
    }
    return w;
  }
};

// Only the first three letters count, so "sep", "sept" and "september" all give 9. 0 means no
// month; the word must already be in lower case, as Word returns it.
int Month(const std::string& w) {
  static constexpr const char* kNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  if (w.size() < 3) return 0;
  for (int m = 0; m < 12; ++m)
    if (w.compare(0, 3, kNames[m]) == 0) return m + 1;
  return 0;
}

// ymd.ok() checks the day against the month and leap years, so 29 February passes for 2024 but not
// for 2023. Second 60 is let through for leap seconds; Make then carries it into the next minute.
bool ValidDate(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t se) {
  using namespace std::chrono;
  year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)),
                     day(static_cast<unsigned>(d))};
  return ymd.ok() && h >= 0 && h < 24 && mi >= 0 && mi < 60 && se >= 0 && se <= 60;
}

// The fields are local time, so the offset is subtracted to get Unix seconds. 1970-01-02 01:00 at
// +02:00 is 86400 + 3600 = 90000 local, stored as 90000 - 7200 = 82800. The date must be valid
// already, since nothing is checked here.
Time Make(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t se, int32_t offset,
          int32_t nanos) {
  using namespace std::chrono;
  sys_days days{year(static_cast<int>(y)) / month(static_cast<unsigned>(mo)) /
                day(static_cast<unsigned>(d))};
  int64_t local = days.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + se;
  return Time{local - offset, offset, nanos};
}

// "+hhmm", "-hh:mm", "Z", a zone name; nullopt when unknown. An empty zone is UTC.
std::optional<int32_t> Zone(Cursor& c) {
  c.Blanks();
  if (c.End()) return 0;
  char sign = c.Peek();
  if (sign == '+' || sign == '-') {
    ++c.i;
    int got = 0;
    int64_t hh = c.Digits(2, 2, &got);
    if (hh < 0) return std::nullopt;
    int64_t mm = 0;
    // Both the colon and the minutes are optional: "+0530" and "+05:30" give 19800, "+05" gives
    // 18000.
    if (c.Peek() == ':') ++c.i;
    if (!c.End() && std::isdigit(static_cast<unsigned char>(c.Peek()))) {
      mm = c.Digits(2, 2);
      if (mm < 0) return std::nullopt;
    }
    if (hh > 23 || mm > 59) return std::nullopt;
    int32_t off = static_cast<int32_t>(hh * 3600 + mm * 60);
    // The sign covers hours and minutes together: "-03:30" is -(10800 + 1800) = -12600.
    return sign == '-' ? -off : off;
  }
  std::string w = c.Word();
  struct Named {
    const char* name;
    int hours;
  };
  static constexpr Named kZones[] = {{"z", 0},   {"gmt", 0},  {"ut", 0},   {"utc", 0},
                                     {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                                     {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (const Named& z : kZones)
    if (w == z.name) {
      // "GMT+8" style suffixes are read as their offset.
      if (c.Peek() == '+' || c.Peek() == '-') {
        // The cursor stands on the sign here, so the nested call takes the numeric branch and
        // cannot recurse again. The two offsets add up: "EST+01:00" is -18000 + 3600 = -14400.
        auto more = Zone(c);
        if (!more) return std::nullopt;
        return z.hours * 3600 + *more;
      }
      return z.hours * 3600;
    }
  return std::nullopt;
}

// [weekday ,] DD Mon YYYY hh:mm[:ss] zone
std::optional<Time> Rfc822(std::string_view text) {
  Cursor c{text};
  c.Blanks();
  // The weekday is skipped without being compared with the date.
  if (std::isalpha(static_cast<unsigned char>(c.Peek()))) {
    c.Word();
    c.Blanks();
  }
  int64_t d = c.Digits(1, 2);
  if (d < 0) return std::nullopt;
  c.Blanks();
  // Hyphens between the parts are accepted as well, as in "02-Jan-2006".
  if (c.Peek() == '-') ++c.i;
  int mo = Month(c.Word());
  if (mo == 0) return std::nullopt;
  c.Blanks();
  if (c.Peek() == '-') ++c.i;
  int got = 0;
  int64_t y = c.Digits(2, 4, &got);
  if (y < 0 || got == 3) return std::nullopt;
  // Two-digit years pivot at 50: "49" is 2049 and "50" is 1950.
  if (got == 2) y += y < 50 ? 2000 : 1900;
  c.Blanks();
  int64_t h = 0, mi = 0, se = 0;
  // The time may be missing, which leaves midnight in whatever zone follows.
  if (!c.End() && std::isdigit(static_cast<unsigned char>(c.Peek()))) {
    h = c.Digits(1, 2);
    if (c.Peek() != ':') return std::nullopt;
    ++c.i;
    mi = c.Digits(2, 2);
    if (mi < 0) return std::nullopt;
    if (c.Peek() == ':') {
      ++c.i;
      se = c.Digits(2, 2);
      if (se < 0) return std::nullopt;
    }
  }
  auto off = Zone(c);
  c.Blanks();
  // Any text left after the zone rejects the whole date instead of being ignored.
  if (!off || !c.End() || !ValidDate(y, mo, d, h, mi, se)) return std::nullopt;
  return Make(y, mo, d, h, mi, se, *off, 0);
}

// YYYY-MM-DD[(T| )hh:mm[:ss[.frac]]][zone], or the W3C profile's YYYY and YYYY-MM (Atom 0.3's
// dates) for the first day of the year or month.
std::optional<Time> Rfc3339(std::string_view text) {
  Cursor c{text};
  c.Blanks();
  int64_t y = c.Digits(4, 4);
  if (y >= 0 && c.End()) return Make(y, 1, 1, 0, 0, 0, 0, 0);
  if (y < 0 || c.Peek() != '-') return std::nullopt;
  ++c.i;
  int64_t mo = c.Digits(2, 2);
  // The month's range is tested here because this short form returns without going through
  // ValidDate.
  if (mo >= 1 && mo <= 12 && c.End()) return Make(y, mo, 1, 0, 0, 0, 0, 0);
  if (mo < 0 || c.Peek() != '-') return std::nullopt;
  ++c.i;
  int64_t d = c.Digits(2, 2);
  if (d < 0) return std::nullopt;
  int64_t h = 0, mi = 0, se = 0;
  int32_t nanos = 0;
  // A 'T' or a space commits to a time of day; without one, a zone may follow the date directly.
  if (c.Peek() == 'T' || c.Peek() == 't' || c.Peek() == ' ') {
    ++c.i;
    h = c.Digits(2, 2);
    if (h < 0 || c.Peek() != ':') return std::nullopt;
    ++c.i;
    mi = c.Digits(2, 2);
    if (mi < 0) return std::nullopt;
    if (c.Peek() == ':') {
      ++c.i;
      se = c.Digits(2, 2);
      if (se < 0) return std::nullopt;
      if (c.Peek() == '.' || c.Peek() == ',') {
        ++c.i;
        int got = 0;
        int64_t frac = c.Digits(1, 9, &got);
        if (frac < 0) return std::nullopt;
        // Pads the fraction to nanoseconds: ".25" reads as 25 with two digits and becomes
        // 250000000. Digits past the ninth are skipped below, so the value is cut, not rounded.
        for (int k = got; k < 9; ++k) frac *= 10;
        nanos = static_cast<int32_t>(frac);
        while (std::isdigit(static_cast<unsigned char>(c.Peek()))) ++c.i;
      }
    }
  }
  auto off = Zone(c);
  c.Blanks();
  if (!off || !c.End() || !ValidDate(y, mo, d, h, mi, se)) return std::nullopt;
  return Make(y, mo, d, h, mi, se, *off, nanos);
}

struct Civil {
  int64_t y;
  unsigned mo, d;
  int64_t h, mi, se;
};
Civil ToCivil(const Time& t) {
  using namespace std::chrono;
  int64_t local = t.unix + t.offset_s;
  // Rounds down so that times before 1970 land on the right day: local -1 gives day -1 and rest
  // 86399, which is 1969-12-31 23:59:59. Plain division would give day 0 and a negative rest.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t rest = local - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), rest / 3600, rest / 60 % 60, rest % 60};
}

}  // namespace

std::optional<Time> ParseTime(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // Rfc3339 goes first and needs four leading digits, so a text starting with a weekday or a
  // two-digit day fails there at once and falls through to Rfc822.
  if (auto t = Rfc3339(text)) return t;
  return Rfc822(text);
}

// Shows the wall clock at the time's own offset; the offset and the fraction are not printed.
std::string FormatPlain(const Time& t) {
  Civil c = ToCivil(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(c.y),
                c.mo, c.d, static_cast<long long>(c.h), static_cast<long long>(c.mi),
                static_cast<long long>(c.se));
  return buf;
}

std::string FormatRfc3339(const Time& t) {
  Civil c = ToCivil(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(c.y), c.mo, c.d, static_cast<long long>(c.h),
                        static_cast<long long>(c.mi), static_cast<long long>(c.se));
  std::string out(buf, static_cast<size_t>(n));
  // Trailing zeros are trimmed, so 250000000 prints as ".25". With nanos above 0 a non-zero digit
  // remains, which ends the loop before the point.
  if (t.nanos > 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offset_s == 0) return out + "Z";
  // The sign is taken off before dividing, so that hours and minutes both print as positive:
  // -12600 gives "-03:30".
  int32_t off = t.offset_s < 0 ? -t.offset_s : t.offset_s;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_s < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out + buf;
}

}  // namespace vireon::feed
