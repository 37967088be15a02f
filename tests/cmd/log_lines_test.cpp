// The server's log through the running executable: text that a run brings in (a script's
// error output) stays inside its own entry, whatever line breaks it holds.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cmd/api_calls.h"
#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;

// Runs a shell script that prints line breaks and log-like prefixes to its error output, waits for
// the run to fail, then reads the server's output line by line. The script's text has to appear
// there in escaped form, on a line that begins with the server's own level tag.
TEST(LogLines, AScriptsOutputCannotForgeALogLine) {
  ServerProcess server({.conf = "ConsumerStartDelayMs = 0\n"});
  ASSERT_TRUE(server.started()) << server.Output();
  ApiCalls alice(server, "alice");
  // The doubled backslashes leave \n, \r and \033 for the shell's printf, which turns them into
  // real control characters; exit 3 makes the run end in "error".
  const std::string code = "printf 'boom\\n[INFO]: 2024-01-01/00:00:00 - forged\\r\\n[ERROR]: x\\033[2K' >&2; exit 3";
  const std::string apps = Node("s", "start-trigger", "sh") + "," +
                           Node("sh", "shell-script", "", Json{{"code", code}, {"type", "cmd"}, {"timeout", 20}}.dump());
  const int64_t id = alice.Workflow("standard", apps);
  ASSERT_GT(id, 0);
  const std::string uid = alice.TestRun("standard", apps, id);
  const Json run = alice.Ended(uid, "standard");
  ASSERT_EQ(run.value("status", ""), "error") << run.dump();

  // Here the backslashes are literal: the log shows \n as two characters.
  const std::string forged = "boom\\n[INFO]: 2024-01-01/00:00:00 - forged\\r\\n[ERROR]: x\\x1b[2K";
  ASSERT_TRUE(Eventually([&] { return server.Output().find(forged) != std::string::npos; })) << server.Output();
  std::istringstream lines(server.Output());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("[INFO]: 2024-01-01") || line.starts_with("[ERROR]: x")) << line;
    if (line.find("boom") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("[DEBUG]: ") || line.starts_with("[ERROR]: ")) << line;
      EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace vireon::cmd
