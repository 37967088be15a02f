#include "utils/timefmt.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace vireon::utils {

namespace {

std::atomic<uint64_t> zone_generation{0};

struct Split {
  std::tm tm{};
  int64_t nanos = 0;  // 0 to 999999999
};

Split ToLocal(TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {  // times before 1970: the fraction counts forward from the second below
    frac += 1000000000;
    --secs;
  }
  // localtime_r takes a process-wide lock; busy threads format the same second many times.
  struct Cached {
    int64_t secs = INT64_MIN;
    uint64_t generation = 0;
    std::tm tm{};
  };
  thread_local Cached cached;
  const uint64_t generation = zone_generation.load(std::memory_order_relaxed);
  if (cached.secs != secs || cached.generation != generation) {
    std::time_t tt = static_cast<std::time_t>(secs);
    localtime_r(&tt, &cached.tm);
    cached.secs = secs;
    cached.generation = generation;
  }
  Split s;
  s.tm = cached.tm;
  s.nanos = frac;
  return s;
}

// Written by hand: every log line and node run formats times, and snprintf is slow.
void PutDigits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

void AppendDateTime(std::string& out, const std::tm& tm) {
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out.append(buf);
    return;
  }
  const size_t at = out.size();
  out.append("0000-00-00 00:00:00");
  char* p = &out[at];
  PutDigits(p, year, 4);
  PutDigits(p + 5, tm.tm_mon + 1, 2);
  PutDigits(p + 8, tm.tm_mday, 2);
  PutDigits(p + 11, tm.tm_hour, 2);
  PutDigits(p + 14, tm.tm_min, 2);
  PutDigits(p + 17, tm.tm_sec, 2);
}

std::string FormatDateTime(const std::tm& tm) {
  std::string out;
  AppendDateTime(out, tm);
  return out;
}

// Reads exactly n digits at pos.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace


void TimeZoneChanged() { zone_generation.fetch_add(1, std::memory_order_relaxed); }
uint64_t TimeZoneGeneration() { return zone_generation.load(std::memory_order_relaxed); }

std::string FormatLocalTime(TimePoint t) { return FormatDateTime(ToLocal(t).tm); }

void AppendLocalTime(std::string& out, TimePoint t) {
  // Every log line formats its time, and a busy thread formats the same second many times.
  struct Cached {
    int64_t secs = INT64_MIN;
    uint64_t generation = 0;
    std::string text;
  };
  thread_local Cached cached;
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const uint64_t generation = zone_generation.load(std::memory_order_relaxed);
  if (cached.secs != secs || cached.generation != generation) {
    cached.text.clear();
    AppendDateTime(cached.text, ToLocal(t).tm);
    cached.secs = secs;
    cached.generation = generation;
  }
  out += cached.text;
}

std::string FormatUtcTime(TimePoint t) {
  using namespace std::chrono;
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return FormatDateTime(tm);
}

std::string FormatLocalTimeMs(TimePoint t) {
  Split s = ToLocal(t);
  std::string out = FormatDateTime(s.tm);
  out.append(".000");
  PutDigits(&out[out.size() - 3], static_cast<int>(s.nanos / 1000000), 3);
  return out;
}

std::string FormatRfc3339(TimePoint t) {
  // Every run stamps its record several times: digits are written in place, not by snprintf.
  Split s = ToLocal(t);
  std::string out = FormatDateTime(s.tm);
  out[10] = 'T';
  if (s.nanos != 0) {
    char frac[10];
    frac[0] = '.';
    PutDigits(frac + 1, static_cast<int>(s.nanos), 9);
    size_t n = sizeof frac;
    while (frac[n - 1] == '0') --n;
    out.append(frac, n);
  }
  long off = s.tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[6] = {off < 0 ? '-' : '+', 0, 0, ':', 0, 0};
  if (off < 0) off = -off;
  PutDigits(zone + 1, static_cast<int>((off / 3600) % 100), 2);
  PutDigits(zone + 4, static_cast<int>((off / 60) % 60), 2);
  out.append(zone, sizeof zone);
  return out;
}

namespace {

// The fields of "YYYY-MM-DD hh:mm:ss[.fraction]"; false when the text is not of that form.
struct Fields {
  int y, mo, d, h, mi, sec;
  int64_t nanos = 0;
};
bool ReadFields(std::string_view text, Fields* f) {
  if (text.size() < 19 || !Digits(text, 0, 4, f->y) || text[4] != '-' || !Digits(text, 5, 2, f->mo) ||
      text[7] != '-' || !Digits(text, 8, 2, f->d) || text[10] != ' ' || !Digits(text, 11, 2, f->h) ||
      text[13] != ':' || !Digits(text, 14, 2, f->mi) || text[16] != ':' || !Digits(text, 17, 2, f->sec)) {
    return false;
  }
  if (text.size() > 19) {
    size_t n = text.size() - 20;
    int frac = 0;
    if (text[19] != '.' || n < 1 || n > 9 || !Digits(text, 20, n, frac)) return false;
    f->nanos = frac;
    for (size_t i = n; i < 9; ++i) f->nanos *= 10;
  }
  return f->mo >= 1 && f->mo <= 12 && f->d >= 1 && f->d <= 31 && f->h <= 23 && f->mi <= 59 && f->sec <= 59;
}

}  // namespace

Result<TimePoint> ParseUtcTime(std::string_view text) {
  Fields f;
  if (!ReadFields(text, &f)) return Status::Error("cannot parse time \"" + std::string(text) + "\"");
  std::tm tm{};
  tm.tm_year = f.y - 1900;
  tm.tm_mon = f.mo - 1;
  tm.tm_mday = f.d;
  tm.tm_hour = f.h;
  tm.tm_min = f.mi;
  tm.tm_sec = f.sec;
  const std::time_t secs = timegm(&tm);
  // timegm moves a day past the month's end into the next month: such a date does not exist.
  if (tm.tm_mday != f.d || tm.tm_mon != f.mo - 1)
    return Status::Error("cannot parse time \"" + std::string(text) + "\"");
  return TimePoint(std::chrono::seconds(secs)) + std::chrono::nanoseconds(f.nanos);
}

Result<TimePoint> ParseLocalTime(std::string_view text) {
  auto bad = [&] { return Status::Error("cannot parse time \"" + std::string(text) + "\""); };
  Fields f;
  if (!ReadFields(text, &f)) return bad();
  const int y = f.y, mo = f.mo, d = f.d, h = f.h, mi = f.mi, sec = f.sec;
  const int64_t nanos = f.nanos;
  // mktime is slow and takes the process-wide zone lock: remember the start of the last minute
  // this thread converted (zone offsets change on whole minutes).
  struct Cached {
    int64_t key = -1;
    uint64_t generation = 0;
    std::time_t minute_start = 0;
    bool valid = false;
  };
  thread_local Cached cached;
  const int64_t key = ((((int64_t{y} * 13 + mo) * 32 + d) * 24 + h) * 60) + mi;
  const uint64_t generation = zone_generation.load(std::memory_order_relaxed);
  if (cached.key != key || cached.generation != generation) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = -1;
    cached.minute_start = std::mktime(&tm);
    // mktime moves a day past the month's end into the next month: such a date does not exist.
    cached.valid = tm.tm_mday == d && tm.tm_mon == mo - 1;
    cached.key = key;
    cached.generation = generation;
  }
  if (!cached.valid) return bad();
  return TimePoint(std::chrono::seconds(cached.minute_start + sec)) +
         std::chrono::nanoseconds(nanos);
}

}  // namespace vireon::utils
