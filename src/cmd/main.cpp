#include <cstdio>
#include <cstdlib>

#include "cmd/root.h"
#include "utils/logger.h"

// jemalloc's options for the server: a background thread of its own gives freed pages back to
// the system some ten seconds after a burst of runs has ended, instead of on a later allocation
// of the same arena. Not sooner: under a steady load the fast store frees as much as it takes,
// but not always in the arena that takes next, and with a second's decay the pages given back
// and faulted in again (with their TLB shoot-downs) cost a sixth of a fast run. Fast runs stay
// in memory for their lifetime, so under load the heap grows by some kilobytes per run: in huge
// pages (thp) that is one fault per 2 MiB instead of one per 4 KiB, and a fault costs more than
// the run's own work on virtual machines. One arena per processor rather than four keeps the
// huge pages of an idle server few. The library reads this symbol at start-up; MALLOC_CONF
// overrides it.
extern "C" {
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:10000,muzzy_decay_ms:10000,thp:always,"
    "metadata_thp:auto,percpu_arena:percpu";
}

int main(int argc, char** argv) {
  int status = vireon::cmd::Main(argc, argv);
  // Background tasks may still be running: end without destroying what they use.
  vireon::log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
