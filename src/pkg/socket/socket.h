#pragma once
// The TCP and UDP listeners of socket-triggered workflows: one event loop for all of them,
// a registry from workflow id to its one listener, and the runs their events start. Every
// opened connection, read and datagram that the workflow accepts becomes a run whose trigger
// data is {"Action":...,"Data":...,"Addr":...}. Runs are created on worker threads, never on
// the loop: a connection (or a UDP listener) reads again only once its event's run exists,
// so a slow database stalls no other listener.
//
// Thread-safety: all members may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "models/workflow.h"
#include "utils/status.h"
#include "utils/thread_group.h"

namespace vireon::socket {

// A read or datagram starting with these bytes, from a loopback peer, stops its listener.
inline constexpr std::string_view kStopMarker = "wezdsuzvk#ddlaeyzbu";

struct Event {
  std::string Action;  // "Connect", "Data" or "Close"
  std::string Data;
  std::string Addr;    // "ip:port" of the peer
};
// Compact JSON with the keys Action, Data, Addr in that order; invalid UTF-8 as U+FFFD.
std::string EventJson(const Event& e);

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool IsLoopbackAddress(std::string_view ip);

struct Delivery {
  Status status;
  bool workflow_gone = false;  // the workflow no longer exists: the listener ends
};
// Creates and queues the run of one event.
Delivery TriggerSocketExecution(const Event& e, int64_t workflow_id);

struct ListenerOptions {
  // After a failed run creation the event is tried again after a pause that doubles.
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  int workers = 4;
  std::function<Delivery(const Event&, int64_t workflow_id)> trigger = TriggerSocketExecution;
};

class Listeners {
 public:
  explicit Listeners(ListenerOptions options = {});
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // The loop and the workers, as threads of the group; Stop ends them.
  void Start(utils::ThreadGroup& group);
  void Stop();

  // Opens the row's listener (bound when this returns; a listen error is logged). A
  // listener of the workflow on the same host, port and type stays; any other is replaced.
  void Open(const models::Socket& row);
  // Closes the workflow's listener and its connections (waits for the loop, bounded).
  void Close(int64_t workflow_id);
  bool IsOpen(int64_t workflow_id) const;

  // Starts the listener of an enabled row, closes it otherwise (or when there is no row).
  void StartOrStop(int64_t workflow_id);
  // Every enabled row's listener.
  void InitSocketAtStartUp();
  // An announced change: this process's listener closes unless the row is still enabled on
  // the same host, port and type.
  void WorkflowChanged(int64_t workflow_id);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process's listeners.
Listeners& ProcessListeners();

}  // namespace vireon::socket
