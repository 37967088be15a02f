#include "utils/snowflake.h"

#include <charconv>
#include <cstdlib>
#include <ctime>

#include "env/settings.h"
#include "utils/timefmt.h"

namespace vireon::utils {

int64_t SnowflakeNodeNumber = 0;

namespace {

// Wall-clock milliseconds at creation plus the monotonic time since: a later change of the
// wall clock does not move the generator's time.
Snowflake::ClockMs AnchoredClock() {
  using namespace std::chrono;
  const int64_t wall_ms =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto start = steady_clock::now();
  return [wall_ms, start] {
    return wall_ms + duration_cast<milliseconds>(steady_clock::now() - start).count();
  };
}

// A signed decimal 64-bit number as strconv reads it; 0 for anything else.
int64_t ParseUid(std::string_view uid) {
  bool negative = false;
  if (!uid.empty() && (uid.front() == '+' || uid.front() == '-')) {
    negative = uid.front() == '-';
    uid.remove_prefix(1);
  }
  if (uid.empty() || uid.front() == '+' || uid.front() == '-') return 0;
  // Read the magnitude as unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), magnitude);
  if (ec != std::errc() || end != uid.data() + uid.size()) return 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return 0;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::string TableName(const char* base, TimePoint t) {
  if (!env::RunTimeCmdFlag.EnableSplitTable) return base;
  return std::string(base) + "_" + IsoWeekSuffix(t);
}

}  // namespace

Snowflake::Snowflake(int64_t node, ClockMs clock)
    : node_(node & kSnowflakeNodeMask), clock_(clock ? std::move(clock) : AnchoredClock()) {}

int64_t Snowflake::Next() {
  constexpr int kSeqBits = kSnowflakeNodeShift;  // the sequence's bits, below the node's
  int64_t old = state_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t now = clock_() - kSnowflakeEpochMs;
    const int64_t last = (old >> kSeqBits) - 1;
    int64_t ms = now, sequence = 0;
    if (now <= last) {  // the same millisecond (the clock never goes back past the last id)
      ms = last;
      sequence = (old & kSnowflakeSequenceMask) + 1;
      if (sequence > kSnowflakeSequenceMask) {
        // 4096 ids in this millisecond: the next one waits for the next.
        while (clock_() - kSnowflakeEpochMs <= last) {
        }
        old = state_.load(std::memory_order_relaxed);
        continue;
      }
    }
    if (state_.compare_exchange_weak(old, ((ms + 1) << kSeqBits) | sequence, std::memory_order_relaxed)) {
      return (ms << kSnowflakeTimeShift) | (node_ << kSnowflakeNodeShift) | sequence;
    }
  }
}

std::string GenerateUid() {
  static Snowflake generator(SnowflakeNodeNumber);
  return std::to_string(generator.Next());
}

std::chrono::system_clock::time_point SnowflakeUidToTime(std::string_view uid) {
  const int64_t ms = (ParseUid(uid) >> kSnowflakeTimeShift) + kSnowflakeEpochMs;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

std::string IsoWeekSuffix(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char year[16];
  char week[8];
  std::strftime(year, sizeof year, "%G", &tm);
  std::strftime(week, sizeof week, "%V", &tm);
  return year + std::to_string(std::atoi(week));  // the week without its leading zero
}

std::string GetExecutionTable() { return TableName("execution", Now()); }
std::string GetExecutionTableByUid(std::string_view uid) {
  return TableName("execution", SnowflakeUidToTime(uid));
}
std::string GetAppInstTable() { return TableName("app_inst", Now()); }
std::string GetAppInstTableByUid(std::string_view uid) {
  return TableName("app_inst", SnowflakeUidToTime(uid));
}

}  // namespace vireon::utils
