/*
 * Formats the clock anew on each call, so two calls may differ.
 */
#include "models/store_time.h"

#include "utils/timefmt.h"

namespace vireon::models {

std::string NowText() { return utils::FormatLocalTime(utils::Now()); }

}  // namespace vireon::models
