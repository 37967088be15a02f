/*
 * Checks the exact text of a node's log lines: level, time, node prefix, joined values and the
 * level filter. A fixed zone, clock and local address make each line predictable, and the address
 * and clock are put back at the end.
 */
#include "base/app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "global/identity.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace vireon::base {
namespace {

TEST(NodeLogLine, PrefixValuesLevelsAndEscapes) {
  testing::ScopedTimeZone tz("UTC");
  // In UTC this is 2024-10-25 10:40:37, the time in every expected line.
  testing::FakeTimeSource clock(utils::TimePoint(std::chrono::seconds(1729852837)));
  utils::SetProcessTimeSource(&clock);
  const std::string ip = global::LocalIp;
  global::LocalIp = "10.0.0.7";
  BaseApp app;
  app.ExecutionUid = "E1";
  app.Template = "http-request";
  app.Index = -12;
  app.AppInstId = "n1";
  app.Name = "fetch";
  {
    testing::LogCapture capture;
    app.WorkflowInfo("status:", 200, 1.5, true);
    // The line feed must come out as a backslash and an "n", so that one call stays one line.
    app.WorkflowError("body", std::string("a\nb"));
    app.WorkflowWarn();
    // At this level the debug and info calls leave no line; only "kept" passes.
    log::SetLevel(log::Level::kWarn);
    app.WorkflowDebug("skipped");
    app.WorkflowInfo("skipped");
    app.WorkflowWarn("kept");
    // Lets the debug line through and leaves the level there for later tests.
    log::SetLevel(log::Level::kDebug);
    app.WorkflowDebug("d");
    const std::string prefix = "[E1] [Template:http-request,Index:-12,InstId:n1,Name:fetch] 10.0.0.7 ## [";
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"[INFO]: 2024-10-25/10:40:37 - " + prefix + "status: 200 1.5 true]",
                                        "[ERROR]: 2024-10-25/10:40:37 - " + prefix + "body a\\nb]",
                                        "[WARNING]: 2024-10-25/10:40:37 - " + prefix + "]",
                                        "[WARNING]: 2024-10-25/10:40:37 - " + prefix + "kept]",
                                        "[DEBUG]: 2024-10-25/10:40:37 - " + prefix + "d]"}));
  }
  global::LocalIp = ip;
  utils::SetProcessTimeSource(nullptr);
}

}  // namespace
}  // namespace vireon::base
