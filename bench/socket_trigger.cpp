// Socket events turned into fast-engine runs: loopback UDP datagrams and TCP writes reach
// the process's listeners and each becomes a stored run (SQLite, no Redis). A window of at
// most kWindow events is in flight, so the kernel's buffers never drop one.
//
// Reported per protocol: runs per second, and the time from an event's send to its run being
// stored (p50/p99, µs). Usage: socket_trigger_bench [events per protocol] >/dev/null shows
// only the figures (stderr); log lines go to stdout.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "env/settings.h"
#include "models/execution.h"
#include "models/models.h"
#include "models/workflow.h"
#include "pkg/socket/socket.h"
#include "storage/database.h"
#include "storage/model.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "utils/logger.h"

namespace {

using namespace vireon;  // NOLINT: a benchmark file
using Clock = std::chrono::steady_clock;

constexpr int kWindow = 256;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct Figures {
  std::mutex mu;
  std::vector<int64_t> latency;
  std::atomic<int64_t> done{0};
};

void Report(const char* what, Figures& f, double seconds) {
  std::lock_guard lock(f.mu);
  std::sort(f.latency.begin(), f.latency.end());
  auto at = [&](double q) { return f.latency.empty() ? 0 : f.latency[static_cast<size_t>(q * (f.latency.size() - 1))]; };
  std::fprintf(stderr, "%s: %lld runs in %.2f s = %.0f runs/s, event to stored run p50 %lld us p99 %lld us\n", what,
               static_cast<long long>(f.latency.size()), seconds, f.latency.size() / seconds,
               static_cast<long long>(at(0.5)), static_cast<long long>(at(0.99)));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 50000;
  log::SetLevel(log::Level::kError);
  testing::TempDir dir;
  env::RunTimeCmdFlag.DbDriver = "sqlite3";
  if (!models::RegisterModels().ok()) return 1;
  auto db = std::move(storage::Database::OpenSqlite({dir.File("bench.db")}).value());
  (void)storage::Models().SyncSchema(*db);
  (void)storage::Models().CreateSqliteUniqueIndexes(*db);
  storage::Database* raw = db.get();
  (void)storage::RegisterDataBase("default", std::move(db));
  models::SetFastQueueBound(size_t{1} << 30);  // nothing consumes the runs here

  Figures* current = nullptr;
  socket::ListenerOptions options;
  options.trigger = [&](const socket::Event& e, int64_t id) {
    socket::Delivery d = socket::TriggerSocketExecution(e, id);
    if (d.status.ok()) {
      int64_t sent = 0;
      std::memcpy(&sent, e.Data.data(), std::min(e.Data.size(), sizeof sent));
      std::lock_guard lock(current->mu);
      current->latency.push_back(NowUs() - sent);
      current->done.fetch_add(1);
    }
    return d;
  };
  socket::Listeners listeners(options);
  utils::ThreadGroup group;
  listeners.Start(group);

  auto add = [&](const std::string& type, int port) {
    const std::string graph = R"({"engine":"fast","apps":[{"instId":"s","template":"socket","connections":[],)"
                              R"("parameters":{"type":")" + type + R"(","host":"127.0.0.1","port":")" +
                              std::to_string(port) + R"(","events":["Data"]}}]})";
    auto r = raw->Exec("INSERT INTO workflow (name, user, enabled, trigger_app, engine, apps) VALUES (?,?,?,?,?,?)",
                       {type, std::string("bench"), true, std::string("socket"), std::string("fast"), graph});
    const int64_t id = r->last_insert_id;
    (void)models::AddOrUpdateSocket(id);
    listeners.StartOrStop(id);
    return id;
  };

  // UDP: one datagram per event, 8 bytes of its send time.
  {
    Figures f;
    current = &f;
    const int port = testing::FreePort();
    add("udp", port);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = Loopback(port);
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      while (i - f.done.load() >= kWindow) std::this_thread::yield();
      int64_t t = NowUs();
      ::sendto(fd, &t, sizeof t, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    while (f.done.load() < n) std::this_thread::yield();
    Report("udp", f, std::chrono::duration<double>(Clock::now() - start).count());
    ::close(fd);
  }
  // TCP: one connection; each write waits for the run of the one before, so each read is one
  // event (no two writes share a read).
  {
    Figures f;
    current = &f;
    const int port = testing::FreePort();
    add("tcp", port);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to = Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
    const int tcp_n = n / 5;
    const auto start = Clock::now();
    for (int i = 0; i < tcp_n; ++i) {
      while (f.done.load() < i) std::this_thread::yield();
      int64_t t = NowUs();
      (void)!::write(fd, &t, sizeof t);
    }
    while (f.done.load() < tcp_n) std::this_thread::yield();
    Report("tcp (one connection, one write in flight)", f, std::chrono::duration<double>(Clock::now() - start).count());
    ::close(fd);
  }
  listeners.Stop();
  group.StopAndJoin();
  std::fflush(stdout);
  std::_Exit(0);
}
