#pragma once
// An asynchronous HTTP/1.1 server: keep-alive, request size limits, filters before routing,
// the router, one Context per request, 500 for a handler that fails unexpectedly.
// The I/O threads read, run the filters and the handlers, and write; each runs an event loop of
// its own, which the connections take in turn. A handler may wait (a database write, an outside
// call): it holds its own thread only, and while every thread of a loop has been inside a
// handler for 50 ms, asleep in the kernel without a turn on a processor for as long, the server
// adds a thread to that loop, up to max_threads, so the loop's other connections are still
// served. Filters must be cheap and never wait.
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

// The most I/O threads a server adds for handlers that wait: four per processor, 16 at least.
int DefaultMaxThreads();

struct ServerOptions {
  int threads = 0;                          // I/O threads; 0: one per processor
  int max_threads = 0;                      // I/O threads when handlers wait; 0: DefaultMaxThreads()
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
  // Serves on the server's I/O threads until Stop; returns at once.
  void Start();
  // Serves until Stop, on the calling thread too.
  void Run();
  // Stops accepting, ends the connections and joins the threads; running handlers are
  // waited for.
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
