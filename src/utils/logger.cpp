// Placeholder: standard output only. Replaced by the rotating process logger.
#include "utils/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "utils/status.h"

namespace vireon::log {

Arg::Arg(double v) : text_(std::to_string(v)) {}
Arg::Arg(const Status& s) : text_(s.message()), is_text_(true) {}

std::string Sprint(std::initializer_list<Arg> args) {
  std::string out;
  const Arg* prev = nullptr;
  for (const Arg& a : args) {
    if (prev && !prev->is_text() && !a.is_text()) out.push_back(' ');
    out += a.text();
    prev = &a;
  }
  return out;
}

void Write(Level, std::string_view message) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
}

void Fatal(std::string_view message) {
  Write(Level::kError, message);
  std::exit(2);
}

void SetupProcessLogger(const std::string&, RotationPolicy) {}
void SetCaptureSink(CaptureSink, void*) {}

}  // namespace vireon::log
