// The MariaDB server of a CTest run: "start FILE" installs a data folder under /tmp, starts
// mariadbd on a free loopback port in a session of its own (it outlives this program) and
// writes port, pid, folder and socket to FILE; "stop FILE" stops that server by pid and
// removes its folder and FILE. A server left by an interrupted run is stopped by the next
// start. The test processes read FILE through testing::MariadbServer::Shared.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/mariadb_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using vireon::testing::mariadb::RunServer;

// Whether pid is a live mariadbd (a recycled pid of another program is left alone).
bool IsServer(pid_t pid) {
  std::string cmd = vireon::testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::string stat = vireon::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto state = stat.rfind(") ");
  bool zombie = state != std::string::npos && state + 2 < stat.size() && stat[state + 2] == 'Z';
  return !zombie && cmd.find("mariadbd") != std::string::npos;
}

// Kills the server of a state file, waits until it is gone and removes its folder and the file.
void StopServer(const std::string& file) {
  RunServer s;
  if (vireon::testing::mariadb::ReadState(file, &s)) {
    if (IsServer(s.pid)) {
      // The data folder is thrown away: no orderly shutdown needed.
      ::kill(s.pid, SIGKILL);
      for (int i = 0; i < 500 && IsServer(s.pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::error_code ec;
    // Only a folder this program made.
    if (s.dir.rfind("/tmp/vireon-mariadb-", 0) == 0) std::filesystem::remove_all(s.dir, ec);
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

int Start(const std::string& file) {
  StopServer(file);
  char tmpl[] = "/tmp/vireon-mariadb-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  if (std::string err = vireon::testing::mariadb::Install(dir); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  // A port taken between FreePort and the server's bind is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    RunServer s;
    s.dir = dir;
    s.socket = dir + "/sock";
    s.port = vireon::testing::FreePort();
    s.pid = vireon::testing::SpawnDetached(vireon::testing::mariadb::ServerArgv(dir, s.port),
                                            dir + "/server.log");
    if (s.pid <= 0) {
      std::perror("fork");
      return 1;
    }
    // Written first, so that a server that fails to come up is still stopped by "stop".
    if (!vireon::testing::mariadb::WriteState(file, s)) {
      ::kill(s.pid, SIGKILL);
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
    // Someone else's listener on the port would answer too: the server must still be there.
    if (vireon::testing::WaitForPort(s.port, 60000) && IsServer(s.pid)) {
      std::printf("mariadbd pid %d on 127.0.0.1:%d, data in %s\n", static_cast<int>(s.pid),
                  s.port, dir.c_str());
      return 0;
    }
    ::kill(s.pid, SIGKILL);
    std::fprintf(stderr, "mariadbd did not listen on port %d: %s\n", s.port,
                 vireon::testing::ReadFile(dir + "/server.log").c_str());
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc == 3 ? argv[1] : "";
  if (cmd == "start") return Start(argv[2]);
  if (cmd == "stop") {
    StopServer(argv[2]);
    return 0;
  }
  std::fprintf(stderr, "usage: %s start|stop STATE_FILE\n", argv[0]);
  return 2;
}
