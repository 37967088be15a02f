#include <cstdio>
#include <cstdlib>

#include "cmd/root.h"
#include "utils/logger.h"

int main(int argc, char** argv) {
  int status = vireon::cmd::Main(argc, argv);
  // Background tasks may still be running: end without destroying what they use.
  vireon::log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
