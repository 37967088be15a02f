#pragma once
// Snowflake ids and the names of the weekly execution and node-instance tables.
// An id: 41 bits of milliseconds since 1672502400000 ms, 10 bits of node number,
// 12 bits of sequence; always positive, written as decimal text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vireon::utils {

inline constexpr int64_t kSnowflakeEpochMs = 1672502400000;
inline constexpr int kSnowflakeTimeShift = 22;
inline constexpr int kSnowflakeNodeShift = 12;
inline constexpr int64_t kSnowflakeNodeMask = 1023;
inline constexpr int64_t kSnowflakeSequenceMask = 4095;

// Set once by start-up from the node identity; 0 to 1023.
extern int64_t SnowflakeNodeNumber;

// The generator; thread-safe. The clock answers milliseconds since 1970 and is injectable
// for tests; the default reads a monotonic clock anchored to the wall clock at creation.
class Snowflake {
 public:
  using ClockMs = std::function<int64_t()>;
  explicit Snowflake(int64_t node, ClockMs clock = {});
  Snowflake(const Snowflake&) = delete;
  Snowflake& operator=(const Snowflake&) = delete;

  // Ids of one generator grow strictly; after 4096 ids in one millisecond it waits for the
  // next millisecond.
  int64_t Next();

 private:
  int64_t node_;
  ClockMs clock_;
  // The last id's millisecond plus one and its sequence, (ms + 1) << 12 | sequence (0: none
  // yet), moved on with a compare-and-swap: every run takes an id, on every I/O thread, and the
  // lock it took was held over a reading of the clock.
  std::atomic<int64_t> state_{0};
};

// A new id from the process's generator (created on first use with SnowflakeNodeNumber).
std::string GenerateUid();
// The creation time of an id; a text that is not a number counts as 0 (the epoch).
std::chrono::system_clock::time_point SnowflakeUidToTime(std::string_view uid);

// "execution"/"app_inst", or with split tables on "execution_%d%d"/"app_inst_%d%d" of the
// ISO year and week of the time (now, or the id's creation time), in local time.
std::string GetExecutionTable();
std::string GetExecutionTableByUid(std::string_view uid);
std::string GetAppInstTable();
std::string GetAppInstTableByUid(std::string_view uid);
// The weekly suffix "%d%d" of ISO year and week of a moment, in local time.
std::string IsoWeekSuffix(std::chrono::system_clock::time_point t);

}  // namespace vireon::utils
