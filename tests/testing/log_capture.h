#pragma once
// Collects the logger's lines while it lives, for tests that check what was logged.

#include <mutex>
#include <string>
#include <vector>

#include "utils/logger.h"

namespace vireon::testing {

class LogCapture {
 public:
  LogCapture() { log::SetCaptureSink(&LogCapture::Sink, this); }
  ~LogCapture() { log::SetCaptureSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static void Sink(log::Level, std::string_view line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard lock(c->mu_);
    c->lines_.emplace_back(line);
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vireon::testing
