#pragma once
// The signal watcher: the first interrupt, hang-up, quit or terminate signal runs the
// shutdown steps once and ends the process with status 0. Later signals are ignored.

#include <functional>
#include <string>

namespace vireon::cmd {

// Adds a shutdown step; steps run in the order they were added. Add before the watcher starts.
void AddShutdownStep(std::string name, std::function<void()> step);

// Installs the handlers and starts the watcher thread. Until then the system's default
// action applies.
void StartSignalWatcher();

}  // namespace vireon::cmd
