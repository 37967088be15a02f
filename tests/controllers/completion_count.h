#pragma once
// The completion a deferred reply of a handler gets in the tests: it counts its Finish calls.

#include <atomic>

#include "http/context.h"

namespace vireon::controllers {

struct Finished : http::Completion {
  std::atomic<int> count{0};
  void Finish() override { ++count; }
};

}  // namespace vireon::controllers
