#include "testing/fake_clock.h"

#include <cstdlib>
#include <ctime>

namespace vireon::testing {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    had_ = true;
    old_ = old;
  }
  ::setenv("TZ", tz, 1);
  ::tzset();
  utils::TimeZoneChanged();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_) {
    ::setenv("TZ", old_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  utils::TimeZoneChanged();
}

}  // namespace vireon::testing
