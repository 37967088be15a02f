#pragma once
// An asynchronous HTTP/1.1 server: keep-alive, request size limits, filters before routing,
// the router, one Context per request, 500 for a handler that fails unexpectedly.
// The I/O threads read, run the filters and write. Routing and handlers run on the I/O thread
// that read the request while at least one other I/O thread is free, else on a bounded pool
// of worker threads: a handler may block, and there is always a thread left for the other
// connections. Filters must be cheap and never wait (header checks, small static files).
// Thread-safe: Stop may be called from any thread, e.g. a signal watcher.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/router.h"
#include "utils/status.h"

namespace vireon::http {

struct ServerOptions {
  int threads = 0;                          // I/O threads; 0: one per processor
  int workers = 0;                          // handler threads; 0: DefaultWorkerCount()
  std::size_t queue_limit = 16384;          // requests waiting for a worker; beyond, 503
  uint64_t body_limit = 64ULL << 20;        // larger bodies get 413
  uint32_t header_limit = 1U << 20;
  int idle_timeout_seconds = 75;
};

// A filter runs before routing, on an I/O thread: it must not wait on anything. Answering
// true means it wrote (or deferred) the response.
using Filter = std::function<bool(Context&)>;

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();  // stops and joins
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& router() { return router_; }
  // Filters run in the order they were added. Add them before Listen.
  void AddFilter(Filter filter);

  // Binds and listens on all interfaces (or the given address); port 0 picks a free one.
  Status Listen(uint16_t port, const std::string& address = "0.0.0.0");
  uint16_t port() const;
  // Serves on the server's threads (I/O and workers) until Stop; returns at once.
  void Start();
  // Serves until Stop, on the calling thread too.
  void Run();
  // Stops accepting, ends the connections and joins the threads: requests still waiting for a
  // worker are dropped, running handlers are waited for.
  void Stop();

  // The request pipeline, without the network: filters, routing, handler, error answers.
  void Dispatch(Context& ctx) const;
  // Its two halves: the filters (true when one answered) and routing with the handler.
  bool RunFilters(Context& ctx) const;
  void RunRoute(Context& ctx) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Router router_;
  std::vector<Filter> filters_;
  ServerOptions options_;
};

}  // namespace vireon::http
