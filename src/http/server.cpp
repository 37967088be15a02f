#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/answer_text.h"
#include "utils/logger.h"

namespace vireon::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

class Connection;

}  // namespace

namespace {

// An I/O thread's mark: since when (steady nanoseconds) it runs a handler, 0 while it does not,
// and the thread's id in the kernel, to tell a handler that waits from one that computes. The
// watcher's last look at the thread (under Impl::threads_mu) is kept beside it.
struct HandlerMark {
  std::atomic<int64_t> since{0};
  std::atomic<pid_t> tid{0};
  int64_t looked_since = 0;  // the handler the watcher looked at last
  uint64_t looked_runs = 0;  // how often the thread had been on a processor then
  int64_t asleep_from = 0;   // since when (steady nanoseconds) it has been seen asleep with that count
};
thread_local HandlerMark* current_mark = nullptr;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The text of /proc/self/task/<tid>/<name> (its first bytes), empty when it cannot be read.
std::string_view TaskFile(pid_t tid, const char* name, char (&buf)[256]) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid), name);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 ? std::string_view(buf, static_cast<size_t>(n)) : std::string_view();
}

// How long (steady nanoseconds, up to now) the thread has slept in the kernel (a lock, a socket,
// a disk) without a turn on a processor, as seen at the watcher's looks at the same handler; 0
// when it does not sleep now. The state is the field after the name's closing parenthesis in
// "stat", the count of turns on a processor the third number of "schedstat". A thread that
// computes, or waits for a processor on a loaded machine, is not waiting; nor is one that sleeps
// on lock after lock of a busy server and runs between them. One more thread on its loop would
// not answer sooner, and would hand every completion between two threads from then on.
int64_t AsleepFor(HandlerMark& m, int64_t since, int64_t now) {
  const pid_t tid = m.tid.load(std::memory_order_relaxed);
  if (tid == 0) return 0;
  char buf[256];
  const std::string_view stat = TaskFile(tid, "stat", buf);
  const size_t close = stat.rfind(')');
  // Without the file (no /proc) the time in the handler is all there is to go by.
  if (close == std::string_view::npos || close + 2 >= stat.size()) return now - since;
  const char state = stat[close + 2];
  const std::string_view sched = TaskFile(tid, "schedstat", buf);
  const size_t last = sched.find_last_of(' ');
  uint64_t runs = 0;  // without the count, asleep at each look counts as asleep throughout
  if (last != std::string_view::npos) std::from_chars(sched.data() + last + 1, sched.data() + sched.size(), runs);
  if (m.looked_since != since || m.looked_runs != runs) {
    m.looked_since = since;
    m.looked_runs = runs;
    m.asleep_from = now;
  }
  return state == 'S' || state == 'D' ? now - m.asleep_from : 0;
}

}  // namespace

// One event loop: an io_context with the threads that run it. Each connection lives on one
// loop, so its reads, handlers and writes stay on that loop's thread: with several threads on
// one io_context every completion went to another thread (the one that waited in epoll woke the
// next to wait there), wake-ups that cost more than most requests' own work. A loop starts with
// one thread and gets more only while its threads wait in handlers.
struct Loop {
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::deque<HandlerMark> marks;  // one per thread of the loop, under Impl::threads_mu; stable addresses
};

struct Server::Impl {
  std::deque<Loop> loops;  // stable addresses; the first holds the acceptor, Start adds the rest
  std::atomic<size_t> next_loop{0};
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::set<std::weak_ptr<Connection>, std::owner_less<std::weak_ptr<Connection>>> connections;

  // The I/O threads, each with its mark; the watcher adds one to a loop while every thread of
  // that loop has been in a handler for longer than kStuckNs and sleeps there, up to the most the
  // options allow.
  std::mutex threads_mu;
  std::deque<std::thread> threads;  // stable addresses: Run joins them while the watcher adds
  std::thread watcher;
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool watching = false;

  Impl() { loops.emplace_back(); }

  void AddThread(Loop& loop) {  // under threads_mu
    HandlerMark* mark = &loop.marks.emplace_back();
    threads.emplace_back([&loop, mark] {
      current_mark = mark;
      mark->tid.store(::gettid(), std::memory_order_relaxed);
      // An exception that escapes a completion handler would end the process: it is logged and
      // the loop goes on (the handler's connection, released on the way out, is closed).
      for (;;) {
        try {
          loop.ioc.run();
          return;
        } catch (const std::exception& e) {
          log::Error("http: I/O thread: ", e.what());
        } catch (...) {
          log::Error("http: I/O thread: unknown exception");
        }
      }
    });
  }
  // The loops take the connections in turn.
  Loop& NextLoop() { return loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
  void Watch(int most);
  void Accept(Server* server);
};

namespace {
// A handler this long in, asleep this long without a turn on a processor, is waiting. Shorter
// sleeps are a busy server's lock waits: on a loaded machine a holder that waits for a processor,
// or zeroes a fresh huge page, keeps its waiters asleep for tens of milliseconds.
constexpr int64_t kStuckNs = 50'000'000;
constexpr auto kWatchEvery = std::chrono::milliseconds(5);
}  // namespace

int DefaultMaxThreads() { return std::max(16, 4 * static_cast<int>(std::thread::hardware_concurrency())); }

void Server::Impl::Watch(int most) {
  std::unique_lock lock(watch_mu);
  while (!watch_cv.wait_for(lock, kWatchEvery, [this] { return !watching; })) {
    std::lock_guard t(threads_mu);
    const int64_t now = SteadyNs();
    for (Loop& loop : loops) {
      if (static_cast<int>(threads.size()) >= most) break;
      const bool all_stuck = std::all_of(loop.marks.begin(), loop.marks.end(), [now](const HandlerMark& m) {
        const int64_t since = m.since.load(std::memory_order_relaxed);
        return since != 0 && now - since >= kStuckNs;
      });
      if (!all_stuck || loop.marks.empty()) continue;
      // Every thread is looked at, so that each has its last look for the next round.
      bool all_asleep = true;
      for (HandlerMark& m : loop.marks) {
        all_asleep &= AsleepFor(m, m.since.load(std::memory_order_relaxed), now) >= kStuckNs;
      }
      if (all_asleep) {
        log::Warn("http: every I/O thread of a loop waits in a handler; one more thread, ", threads.size() + 1,
                  " in all");
        AddThread(loop);
      }
    }
  }
}

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Server* server, const std::atomic<bool>& stopped,
             const ServerOptions& options)
      : stream_(std::move(socket)), server_(server), stopped_(stopped), options_(options) {
    // The peer stays the connection's: read once, not with a system call per request.
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      remote_port_ = ep.port();
      remote_ip_ = a.is_v6() && a.to_v6().is_v4_mapped()
                       ? net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string()
                       : a.to_string();
    }
  }

  void Start() { Read(); }

  void Close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(options_.body_limit);
    parser_->header_limit(options_.header_limit);
    parser_->eager(true);
    stream_.expires_after(std::chrono::seconds(options_.idle_timeout_seconds));
    Parse();
  }

  // Feeds the parser what is buffered, reading more while it needs it. The parser is fed here
  // rather than inside Beast's read: Beast throws for a header value over its own field limit
  // (65,533 bytes, below the header limit), and that is answered as too large.
  void Parse() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error& e) {
        log::Warn("http: request header refused: ", e.what());
        SendPlain(431, "431 request header fields too large", false);
        return;
      } catch (const std::exception& e) {
        log::Warn("http: request refused: ", e.what());
        SendPlain(400, "400 bad request", false);
        return;
      }
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        OnRead(ec);
        return;
      }
      if (used == 0) break;
    }
    if (parser_->is_done()) {
      OnRead({});
      return;
    }
    constexpr std::size_t kChunk = 64 * 1024;
    stream_.async_read_some(buffer_.prepare(kChunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec == net::error::eof) {
        // The peer ended its side: a request begun is cut short, none begun is the end.
        ec = bhttp::error::end_of_stream;
        if (self->parser_->got_some()) {
          self->parser_->put_eof(ec);
          if (!ec && self->parser_->is_done()) {
            self->OnRead({});
            return;
          }
          if (!ec) ec = bhttp::error::partial_message;
        }
      }
      if (ec) {
        self->OnRead(ec);
        return;
      }
      self->buffer_.commit(n);
      self->Parse();
    });
  }

  void OnRead(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      SendPlain(413, "413 request entity too large", false);
      return;
    }
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
          ec != net::error::operation_aborted && ec != net::error::connection_reset &&
          ec != net::error::eof && ec != bhttp::error::partial_message) {
        SendPlain(400, "400 bad request", false);
        return;
      }
      Shutdown();
      return;
    }
    try {
      Convert();
    } catch (const std::exception& e) {
      log::Error("http: request conversion failed: ", e.what());
      SendPlain(400, "400 bad request", false);
      return;
    }
    if (!HasNoControlCharacter(ctx_->request.path)) {
      SendPlain(400, "invalid URL path", keep_alive_);
      return;
    }
    Dispatch();
  }

  static bool HasNoControlCharacter(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
  }

  void Convert() {
    auto req = parser_->release();
    keep_alive_ = req.keep_alive();
    ctx_ = std::make_shared<Context>();
    Request& r = ctx_->request;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    std::string_view target = r.target;
    auto q = target.find('?');
    r.raw_path = std::string(target.substr(0, q));
    r.path = PercentDecode(r.raw_path);
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& field : req) r.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    r.body = std::move(req.body());
    r.remote_ip = remote_ip_;
    r.remote_port = remote_port_;
    // A deferred response keeps its connection alive until it is finished.
    ctx_->SetCompletionFactory([self = std::weak_ptr<Connection>(shared_from_this())]() -> std::shared_ptr<Completion> {
      struct Done : Completion {
        std::mutex mu;
        std::shared_ptr<Connection> conn;
        void Finish() override {
          std::shared_ptr<Connection> c;
          {
            std::lock_guard lock(mu);
            c = std::move(conn);
          }
          if (c) net::post(c->stream_.get_executor(), [c] { c->Send(); });
        }
      };
      auto d = std::make_shared<Done>();
      d->conn = self.lock();
      return d;
    });
  }

  void Dispatch() {
    stream_.expires_never();  // a deferred handler may take its time
    // Filters and handlers run here, on the I/O thread: a hand-off to other threads costs
    // more than most handlers. A handler may wait (a database write, an outside call): it holds
    // its thread only, and when every thread is held the server adds one (Impl::Watch). This
    // connection reads nothing more until the answer is written, so answers keep the order of
    // the requests.
    if (server_->RunFilters(*ctx_)) {
      if (!ctx_->deferred()) Send();
      return;
    }
    HandlerMark* mark = current_mark;
    if (mark) mark->since.store(SteadyNs(), std::memory_order_relaxed);
    server_->RunRoute(*ctx_);
    if (mark) mark->since.store(0, std::memory_order_relaxed);
    if (!ctx_->deferred()) Send();
  }

  void SendPlain(int status, std::string body, bool keep_alive) {
    keep_alive_ = keep_alive;
    ctx_ = std::make_shared<Context>();
    ctx_->Write(status, "text/plain; charset=utf-8", std::move(body));
    Send();
  }

  // No header holds a character that could split the answer (BuildResponse answers 500 then).
  bool Unsplittable() const {
    for (const auto& [k, v] : ctx_->response.headers) {
      if (!HasNoControlCharacter(k) || !ValueHasNoControlCharacter(v)) return false;
    }
    return true;
  }
  static bool ValueHasNoControlCharacter(std::string_view v) {
    return std::all_of(v.begin(), v.end(),
                       [](char c) { return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f); });
  }

  std::shared_ptr<bhttp::response<bhttp::string_body>> BuildResponse() {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->result(static_cast<unsigned>(ctx_->response.status));
    res->version(11);
    for (const auto& [k, v] : ctx_->response.headers) {
      // A header built from request text that slipped through unchecked must not split the
      // answer: the whole answer becomes a failure instead.
      if (!HasNoControlCharacter(k) || !ValueHasNoControlCharacter(v)) {
        log::Error("http: answer header ", k, " holds a control character; answered 500");
        auto failed = std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::internal_server_error, 11);
        failed->set(bhttp::field::content_type, "text/plain; charset=utf-8");
        failed->body() = "500 internal server error";
        failed->keep_alive(keep_alive_);
        failed->prepare_payload();
        return failed;
      }
      res->insert(k, v);
    }
    res->body() = std::move(ctx_->response.body);
    res->keep_alive(keep_alive_);
    res->prepare_payload();
    return res;
  }

  // On the strand.
  void Send() {
    if (auto text = Unsplittable() ? AnswerText(ctx_->response, keep_alive_) : std::nullopt) {
      auto bytes = std::make_shared<std::string>(std::move(*text));
      stream_.expires_after(std::chrono::seconds(options_.idle_timeout_seconds));
      net::async_write(stream_, net::buffer(*bytes), [self = shared_from_this(), bytes](beast::error_code ec, std::size_t) {
        self->AfterWrite(ec);
      });
      return;
    }
    auto res = BuildResponse();
    stream_.expires_after(std::chrono::seconds(options_.idle_timeout_seconds));
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      self->AfterWrite(ec);
    });
  }

  void AfterWrite(beast::error_code ec) {
    ctx_.reset();
    if (ec || !keep_alive_ || stopped_) {
      Shutdown();
      return;
    }
    Read();
  }

  void Shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Context> ctx_;
  bool keep_alive_ = true;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
  const Server* server_;
  const std::atomic<bool>& stopped_;
  const ServerOptions& options_;
};

}  // namespace

void Server::Impl::Accept(Server* server) {
  acceptor->async_accept(net::make_strand(NextLoop().ioc), [this, server](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (!ec) {
      auto conn = std::make_shared<Connection>(std::move(socket), server, stopped, server->options_);
      {
        std::lock_guard lock(mu);
        std::erase_if(connections, [](const auto& w) { return w.expired(); });
        connections.insert(conn);
      }
      conn->Start();
    }
    Accept(server);
  });
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()), options_(options) {}

Server::~Server() { Stop(); }

void Server::AddFilter(Filter filter) { filters_.push_back(std::move(filter)); }

Status Server::Listen(uint16_t port, const std::string& address) {
  try {
    tcp::endpoint ep(net::ip::make_address(address), port);
    impl_->acceptor.emplace(impl_->loops.front().ioc);
    impl_->acceptor->open(ep.protocol());
    impl_->acceptor->set_option(net::socket_base::reuse_address(true));
    impl_->acceptor->bind(ep);
    impl_->acceptor->listen(net::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    impl_->acceptor.reset();
    return Status::Error(std::string("listen on ") + address + ":" + std::to_string(port) + ": " + e.what());
  }
  impl_->Accept(this);
  return {};
}

uint16_t Server::port() const {
  if (!impl_->acceptor) return 0;
  beast::error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

void Server::Start() {
  int n = options_.threads > 0 ? options_.threads : static_cast<int>(std::thread::hardware_concurrency());
  if (n <= 0) n = 2;
  int most = options_.max_threads > 0 ? options_.max_threads : DefaultMaxThreads();
  {
    std::lock_guard lock(impl_->threads_mu);
    while (static_cast<int>(impl_->loops.size()) < n) impl_->loops.emplace_back();
    for (Loop& loop : impl_->loops) {
      loop.work.emplace(loop.ioc.get_executor());
      impl_->AddThread(loop);
    }
  }
  if (most > n) {
    impl_->watching = true;
    impl_->watcher = std::thread([this, most] { impl_->Watch(most); });
  }
}

void Server::Run() {
  Start();
  // The watcher may add threads meanwhile; they end with the first ones.
  for (size_t i = 0;; ++i) {
    std::thread* t = nullptr;
    {
      std::lock_guard lock(impl_->threads_mu);
      if (i >= impl_->threads.size()) break;
      t = &impl_->threads[i];
    }
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

void Server::Stop() {
  if (impl_->stopped.exchange(true)) return;
  net::post(impl_->loops.front().ioc, [this] {
    beast::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
  });
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& w : impl_->connections) {
      if (auto c = w.lock()) c->Close();
    }
  }
  {
    std::lock_guard lock(impl_->watch_mu);
    impl_->watching = false;
  }
  impl_->watch_cv.notify_all();
  if (impl_->watcher.joinable() && impl_->watcher.get_id() != std::this_thread::get_id()) impl_->watcher.join();
  std::lock_guard lock(impl_->threads_mu);
  for (Loop& loop : impl_->loops) {
    loop.work.reset();
    loop.ioc.stop();
  }
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

namespace {

void AnswerFailure(Context& ctx, const char* what) {
  // Webhook paths carry their tokens (a bot's, a published endpoint's): never logged.
  constexpr std::string_view kWebhooks = "/v1/webhook/";
  const std::string path =
      ctx.request.path.starts_with(kWebhooks) ? std::string(kWebhooks) + "***" : ctx.request.path;
  log::Error("handler of ", ctx.request.method, " ", path, " failed", what[0] ? ": " : "", what);
  ctx.response = Response();
  ctx.Write(500, "text/plain; charset=utf-8", "500 internal server error");
}

}  // namespace

bool Server::RunFilters(Context& ctx) const {
  try {
    for (const auto& filter : filters_) {
      if (filter(ctx)) return true;
    }
    return false;
  } catch (const std::exception& e) {
    AnswerFailure(ctx, e.what());
  } catch (...) {
    AnswerFailure(ctx, "");
  }
  return true;
}

void Server::RunRoute(Context& ctx) const {
  try {
    // Segments match as sent; parameters are decoded afterwards.
    std::string_view matched = ctx.request.raw_path.empty() ? std::string_view(ctx.request.path)
                                                             : std::string_view(ctx.request.raw_path);
    const Handler* h = router_.Match(ctx.request.method, matched, &ctx.request.params);
    for (auto& [name, value] : ctx.request.params) value = PercentDecode(value);
    if (!h) {
      ctx.Write(404, "text/plain; charset=utf-8", "404 page not found");
      return;
    }
    (*h)(ctx);
  } catch (const std::exception& e) {
    AnswerFailure(ctx, e.what());
  } catch (...) {
    AnswerFailure(ctx, "");
  }
}

void Server::Dispatch(Context& ctx) const {
  if (!RunFilters(ctx)) RunRoute(ctx);
}

}  // namespace vireon::http
