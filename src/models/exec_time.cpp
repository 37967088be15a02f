/*
 * Turns the process clock and stored local time texts into the forms the execution store writes
 * and answers.
 */
#include <chrono>

#include "models/exec_sql.h"
#include "utils/timefmt.h"

namespace vireon::models::detail {

std::string NowText() { return utils::FormatLocalTimeMs(utils::Now()); }

std::string TimestampToRfc3339(const std::string& stored) {
  std::string_view text = stored;
  // MySQL may answer "YYYY-MM-DDThh:mm:ss"; SQLite what was written.
  std::string normal(text);
  // Index 10 follows the ten characters of "YYYY-MM-DD"; the size check keeps shorter texts from
  // being indexed there.
  if (normal.size() > 10 && normal[10] == 'T') normal[10] = ' ';
  auto t = utils::ParseLocalTime(normal);
  if (!t.ok()) return std::string(kZeroTime);
  return utils::FormatRfc3339(*t);
}

std::string NowRfc3339() { return utils::FormatRfc3339(utils::Now()); }

std::optional<int64_t> LocalDiffMs(const std::string& start, const std::string& end) {
  auto s = utils::ParseLocalTime(start);
  auto e = utils::ParseLocalTime(end);
  if (!s.ok() || !e.ok()) return std::nullopt;
  // Negative when end lies before start.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*e - *s).count();
}

std::string LocalDateDaysAgo(int64_t days) {
  // The first 10 characters are the date, without the time of day.
  return utils::FormatLocalTime(utils::Now() - std::chrono::hours(24 * days)).substr(0, 10);
}

}  // namespace vireon::models::detail
