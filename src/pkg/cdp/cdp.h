#pragma once
// A headless Chromium started for one job and steered over its DevTools protocol: a fresh
// profile folder, its own process group, and a websocket to the browser target. Every call
// is bounded by the deadline given at launch. Destroying the object closes the socket, kills
// the process group and removes the profile, on every way out.

#include <chrono>
#include <memory>
#include <string>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::pkg::cdp {

using Clock = std::chrono::steady_clock;

class Browser {
 public:
  // Starts `executable` (looked up in PATH when it has no "/") headless with
  // --remote-debugging-port=0 and waits for its DevTools address.
  static Result<std::unique_ptr<Browser>> Launch(const std::string& executable,
                                                 Clock::time_point deadline);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // One command (on the page session when given); its result, or the error it answered.
  Result<json::Json> Call(const std::string& method, json::Json params,
                          const std::string& session = "");
  // Waits for an event of the session; events already received count.
  Result<json::Json> WaitEvent(const std::string& method, const std::string& session);
  // Drops the events received so far.
  void ClearEvents();

  int pid() const;
  const std::string& profile() const;

 private:
  struct Impl;
  explicit Browser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vireon::pkg::cdp
