#pragma once
// Process entry: settings, the standalone command line, the start-up sequence.

#include <string>
#include <vector>

namespace vireon::cmd {

// Applies the port rules to the public address given on the standalone command line:
// a "scheme:host:port" address sets httpport; a port other than 80 is appended.
// Answers false (with the message for standard error) when the port does not parse.
bool ApplyPublicHostPort(std::string* error);

// Runs the process; the result is its exit status.
int Main(int argc, char** argv);

}  // namespace vireon::cmd
