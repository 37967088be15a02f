#pragma once
// The start-up sequence and the serving phase that follows it.

namespace vireon::cmd {

// Logging, node identity and the rest of the process state; ends the process with
// status 2 when the start-up fails. Clears ServerNotStarted.
void BootStrapAPI();

// Serves until the process ends; the result is the exit status.
int RunServer();

}  // namespace vireon::cmd
