#pragma once
// Go plug-ins: a go-plugin node's code built with the Go toolchain into an executable of its
// own (the user's file and a generated main that checks the shape of Run and answers calls as
// JSON lines on descriptors 3 and 4), one per code version, kept running as a child process
// per registered node and started again when it has died. The server cannot load Go shared
// libraries: several Go runtimes in one process are not supported.

#include <cstdint>
#include <string>

#include "utils/status.h"

namespace vireon::apps::script {

// Builds "<md5>.so" beside the source unless it exists, starts it, checks Run and keeps it
// under "user_workflow_node". The same md5 again does nothing. Builds hold no lock that
// lookups take.
Status RegisterOrUpdateGoPlugin(const std::string& user, int64_t workflow_id, const std::string& node_id,
                                const std::string& source, const std::string& md5);

// Builds the library path unless it exists (its folder made first), starts it, calls Run with
// no arguments and stops it; success sets GoPluginEnvReady.
// Under EnableScriptUser the user's plug-ins are built and run as the user's own account (as
// the script nodes run), with its build cache in its folder; their folders and executables
// are that account's to read and no other's.
Result<std::string> TestGoPluginEnv(const std::string& user, const std::string& source, const std::string& library);

// Ends every plug-in process and empties the registry (shutdown, tests).
void StopGoPlugins();

// The process id of a registered plug-in's process, 0 when none runs (tests kill it).
int GoPluginPid(const std::string& user, int64_t workflow_id, const std::string& node_id);

}  // namespace vireon::apps::script
