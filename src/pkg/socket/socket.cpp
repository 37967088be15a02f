/*
 * Runs one TCP or UDP listener per workflow and turns what arrives into workflow runs. Sockets are
 * handled on the single thread that runs loop, while model lookups and run creation go to the
 * worker threads that run work; the two sides hand over with asio::post. The next accept, read or
 * receive starts only after the events before it are dealt with, which keeps a connection's events
 * in order and holds back a fast sender. The registry, guarded by mu, maps a workflow id to its
 * listener, and a listener that ends takes itself out.
 */
#include "pkg/socket/socket.h"

#include <boost/asio.hpp>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "global/identity.h"
#include "models/execution.h"
#include "models/run_factory.h"
#include "utils/json.h"
#include "utils/logger.h"

namespace vireon::socket {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// Appends s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 110 means 2, 1110 means 3, 11110 means 4. A stray
    // continuation byte or any other value gives 0, which is invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc >> 6) == 2;
      // Each continuation byte adds six bits: C3 A9 starts as 3, and (3 << 6) | 0x29 gives 0xE9.
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (ok) {
      // The smallest code point each length may carry, indexed by length. It refuses overlong
      // forms: C0 80 decodes to 0, which is below 0x80. Surrogates and values above 0x10ffff fail
      // the same test.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so one broken sequence can give several marks: E2 82 followed by
      // "A" gives two marks and then the "A".
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// The JSON form of an Event. The keys reach the run as its input, so renaming one changes what
// workflows receive.
struct EventRecord {
  std::string Action, Data, Addr;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Action", &EventRecord::Action), json::Field("Data", &EventRecord::Data),
                           json::Field("Addr", &EventRecord::Addr));
  }
};

template <class Endpoint>
std::string AddrText(const Endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

template <class Endpoint>
bool FromLoopback(const Endpoint& ep) {
  return IsLoopbackAddress(ep.address().to_string());
}

// An empty host means all IPv4 interfaces and leaves ec alone. A host that is not a literal
// address sets ec; TcpListener then resolves the name, while UdpListener falls back to all IPv4
// interfaces.
asio::ip::address ListenAddress(const std::string& host, error_code& ec) {
  if (host.empty()) return asio::ip::address_v4::any();
  auto a = asio::ip::make_address(host, ec);
  return a;
}

bool Accepts(const std::set<std::string>& events, const char* name) { return events.count(name) != 0; }

}  // namespace

std::string EventJson(const Event& e) {
  // Bytes from a socket need not be UTF-8, so the texts are repaired before marshalling. If that
  // still fails, the run gets an empty object.
  auto text = json::Marshal(EventRecord{ValidUtf8(e.Action), ValidUtf8(e.Data), ValidUtf8(e.Addr)});
  return text.ok() ? *text : std::string("{}");
}

bool IsLoopbackAddress(std::string_view ip) {
  error_code ec;
  auto a = asio::ip::make_address(std::string(ip), ec);
  // Text that does not parse is not loopback, so it gives no right to use the stop marker.
  if (ec) return false;
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

Delivery TriggerSocketExecution(const Event& e, int64_t workflow_id) {
  const std::string data = EventJson(e);
  auto w = models::GetWorkflow(workflow_id);
  if (!w.ok()) {
    log::Error("tcp server workflow:", workflow_id, ", error:", w.status());
    // The second value is workflow_gone. DeliverAll gives up on it, but retries every other
    // failure, so a lookup that failed for another reason must leave it false.
    return {w.status(), w.status().IsNotFound()};
  }
  auto [uid, st] =
      models::CreateExecution(models::NewRun(models::RunStart::kTrigger, models::RunWorkflow::Of(*w), data));
  if (!st.ok()) {
    log::Error("[socket] add execution with workflow id:", workflow_id, ", name:", w->Name, ", error:", st);
  } else {
    log::Info("[socket] add execution(uid:", uid, ") with workflow id:", workflow_id, ", name:", w->Name,
              " success");
  }
  return {st, false};
}

// ---------------------------------------------------------------------------------------

struct Listener;

// Shared by the thread bodies and the listeners, so it can outlive the Listeners object. Registry
// entries point back here; Stop breaks that circle by emptying the registry.
struct Listeners::Impl : std::enable_shared_from_this<Listeners::Impl> {
  explicit Impl(ListenerOptions o) : options(std::move(o)) {}

  ListenerOptions options;
  asio::io_context loop;
  asio::io_context work;
  // Keep run() from returning while nothing is pending; without them the threads would end as soon
  // as they were idle.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> loop_guard, work_guard;
  std::atomic<bool> running{false};

  mutable std::mutex mu;
  std::map<int64_t, std::shared_ptr<Listener>> registry;

  void Forget(int64_t id, const Listener* l);
  // Runs fn on the loop and waits (bounded) when the loop runs; else at once.
  void OnLoop(std::function<void()> fn) {
    // Before Start, or once Stop has cleared the flag, no loop thread is counted on, so fn runs on
    // the caller's thread.
    if (!running.load()) {
      fn();
      return;
    }
    // Shared with the posted function because the wait may give up while fn is still queued; a
    // promise on this stack would be gone by then. Code already on the loop must not call OnLoop,
    // as it would only sit out the wait for itself.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    asio::post(loop, [fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    f.wait_for(std::chrono::seconds(2));
  }
};

// One workflow's listener. Loop state (sockets, connections) is touched on the loop only.
struct Listener : std::enable_shared_from_this<Listener> {
  Listener(std::shared_ptr<Listeners::Impl> impl, const models::Socket& row)
      : impl(std::move(impl)), id(row.WorkflowId), host(row.Host), port(row.Port), type(row.Type),
        buffer_size(row.BufferSize < 1 ? 1024 : static_cast<size_t>(row.BufferSize)) {
    std::string e;
    // The added "/" flushes the last name: "Connect/Data" gives Connect and Data. Empty pieces are
    // dropped.
    for (char ch : row.Events + "/") {
      if (ch != '/') {
        e.push_back(ch);
      } else if (!e.empty()) {
        events.insert(e);
        e.clear();
      }
    }
  }
  virtual ~Listener() = default;
  virtual bool Bind() = 0;     // on the caller's thread, before the loop sees it
  virtual void Begin() = 0;    // on the loop
  virtual void Shutdown(bool connections) = 0;  // on the loop

  bool Same(const models::Socket& row) const { return host == row.Host && port == row.Port && type == row.Type; }

  // Delivers events[i..] one after another off the loop, retrying a failed creation after a
  // growing pause; done(false) when the workflow is gone or the listener stopped.
  void DeliverAll(std::shared_ptr<std::vector<Event>> list, size_t i, std::function<void(bool)> done) {
    // Keeps the listener alive through queued work and timers, even after the registry has let go
    // of it.
    auto self = shared_from_this();
    asio::post(impl->work, [self, list, i, done = std::move(done)]() mutable {
      size_t k = i;
      for (; k < list->size(); ++k) {
        // Checked before each event, so a stop also ends a chain of retries, at the latest when
        // the current pause is over.
        if (self->stopped.load()) return done(false);
        Delivery d = self->impl->options.trigger((*list)[k], self->id);
        if (d.workflow_gone) return done(false);
        if (d.status.ok()) {
          self->backoff_ms.store(0);
          continue;
        }
        // With an initial pause of 100 ms and a maximum of 1000, repeated failures wait 100, 200,
        // 400, 800 and then 1000 ms. A success sets it back to 0. The value belongs to the
        // listener, so all its TCP connections share it.
        int64_t pause = self->backoff_ms.load();
        pause = pause == 0 ? self->impl->options.initial_backoff.count()
                           : std::min<int64_t>(pause * 2, self->impl->options.max_backoff.count());
        self->backoff_ms.store(pause);
        log::Warn("socket workflow:", self->id, " run not created, trying again in ", pause, " ms");
        // A timer rather than a sleep leaves the worker thread free for other listeners. Its
        // handler holds the timer, which would otherwise be destroyed and cancel the wait.
        // Delivery resumes at k, so events already delivered are not repeated.
        auto timer = std::make_shared<asio::steady_timer>(self->impl->work, std::chrono::milliseconds(pause));
        timer->async_wait([self, list, k, done = std::move(done), timer](const error_code&) mutable {
          self->DeliverAll(list, k, std::move(done));
        });
        return;
      }
      // An empty list ends here as well. done runs on a worker thread, so callers post back to the
      // loop before they touch a socket.
      done(true);
    });
  }

  // The listener's end: the registry forgets it (its open connections may run on).
  void Ended() { impl->Forget(id, this); }

  std::shared_ptr<Listeners::Impl> impl;
  int64_t id;
  std::string host, port, type;
  // Also the most bytes one Data event can carry. A row value below 1 gives 1024.
  size_t buffer_size;
  std::set<std::string> events;
  // Close and Stop set this on their own thread before Shutdown reaches the loop, so workers see
  // it early; hence the atomic.
  std::atomic<bool> stopped{false};
  std::atomic<int64_t> backoff_ms{0};
};

// Erases only if the entry is still this very listener: one that was replaced and ends late must
// not remove its successor under the same id.
void Listeners::Impl::Forget(int64_t id, const Listener* l) {
  std::lock_guard lock(mu);
  auto it = registry.find(id);
  if (it != registry.end() && it->second.get() == l) registry.erase(it);
}

struct TcpListener;

// One accepted client. It keeps its listener alive, and its pending handler keeps it alive in
// turn, so it may leave conns at any time.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<TcpListener> l, tcp::socket s, std::string peer, bool loopback)
      : listener(std::move(l)), sock(std::move(s)), peer(std::move(peer)), loopback(loopback) {}
  void Read();
  void Finish();
  std::shared_ptr<TcpListener> listener;
  tcp::socket sock;
  // Taken at accept, because the Close event needs the address after the client has gone.
  std::string peer;
  bool loopback;
  std::vector<char> buf;
};

struct TcpListener : Listener {
  using Listener::Listener;

  bool Bind() override {
    error_code ec;
    auto addr = ListenAddress(host, ec);
    if (ec) {
      // Not a literal address: the name is resolved and its first address taken. resolve sets ec
      // anew, so success clears the parse error.
      tcp::resolver r(impl->loop);
      auto found = r.resolve(host, port, ec);
      if (!ec && !found.empty()) addr = found.begin()->endpoint().address();
    }
    uint16_t p = 0;
    try {
      p = static_cast<uint16_t>(std::stoul(port));
    } catch (...) {
      // Turns a port that does not parse into an ordinary error, so that the steps below are
      // skipped and the failure is logged in one place.
      ec = asio::error::invalid_argument;
    }
    if (!ec) {
      tcp::endpoint ep(addr, p);
      acceptor.open(ep.protocol(), ec);
      // Lets the port be bound again while connections of an earlier listener linger. It has
      // effect only when set before bind.
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor.bind(ep, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      log::Error("TCPServer listen:listen tcp ", host, ":", port, ": ", ec.message());
      return false;
    }
    log::Warn("start tcp server:", host, ":", port);
    return true;
  }

  void Begin() override { Accept(); }

  void Accept() {
    auto self = std::static_pointer_cast<TcpListener>(shared_from_this());
    acceptor.async_accept([self](const error_code& ec, tcp::socket s) {
      if (ec) {
        // Closing the acceptor also ends a pending accept with an error; the two flags tell that
        // planned end from a real failure.
        if (!self->ended && !self->stopped.load()) log::Error("TCPServer accept:", ec.message());
        return self->End();
      }
      error_code pe;
      // Fails when the client has already gone; it then has no address and does not count as
      // loopback.
      auto remote = s.remote_endpoint(pe);
      std::string peer = pe ? std::string("<nil>") : AddrText(remote);
      bool loopback = !pe && FromLoopback(remote);
      auto conn = std::make_shared<Connection>(self, std::move(s), peer, loopback);
      // The lookup may block, so it leaves the loop. No further client is accepted until go_on has
      // run.
      asio::post(self->impl->work, [self, conn] {
        auto enabled = models::IsWorkflowEnable(self->id);
        // Only a clear "disabled" turns the client away and ends the listener; a failed lookup
        // lets it in.
        if (enabled.ok() && !*enabled) {
          asio::post(self->impl->loop, [self, conn] {
            error_code ignore;
            conn->sock.close(ignore);
            self->End();
          });
          return;
        }
        log::Info("client:", conn->peer, " [connect] to tcp server:", self->host, ":", self->port);
        // Brings the result back to the loop. On success the connection enters conns before its
        // first read, so that Finish finds it there, and the next accept begins. False means that
        // the workflow is gone or the listener stopped, and ends the listener.
        auto go_on = [self, conn](bool ok) {
          asio::post(self->impl->loop, [self, conn, ok] {
            if (!ok || self->stopped.load()) {
              error_code ignore;
              conn->sock.close(ignore);
              if (!ok) self->End();
              return;
            }
            self->conns.insert(conn);
            conn->Read();
            self->Accept();
          });
        };
        if (!Accepts(self->events, "Connect")) return go_on(true);
        self->DeliverAll(std::make_shared<std::vector<Event>>(std::vector<Event>{{"Connect", "", conn->peer}}), 0,
                         go_on);
      });
    });
  }

  // May run more than once: the flag keeps the log to one line, and Forget ignores an entry that
  // is gone. stopped stays unset, so connections already open go on delivering events.
  void End() {
    if (!ended) {
      ended = true;
      log::Warn("end tcp server:", host, ":", port);
    }
    error_code ignore;
    acceptor.close(ignore);
    Ended();
  }

  void Shutdown(bool connections) override {
    stopped.store(true);
    End();
    if (!connections) return;
    // Closing a socket makes its pending read end with an error, which leads to
    // Connection::Finish. With conns cleared and the socket closed, Finish then returns at once.
    for (auto& c : std::set<std::shared_ptr<Connection>>(conns)) {
      error_code ignore;
      c->sock.close(ignore);
    }
    conns.clear();
  }

  tcp::acceptor acceptor{impl->loop};
  std::set<std::shared_ptr<Connection>> conns;
  bool ended = false;
};

void Connection::Read() {
  // Reusing buf is sound because a connection has one read pending at a time: the next starts only
  // once this one has been dealt with.
  buf.assign(listener->buffer_size, 0);
  auto self = shared_from_this();
  sock.async_read_some(asio::buffer(buf), [self](const error_code& ec, size_t n) {
    TcpListener& l = *self->listener;
    // The client's orderly close. Only this gives a Close event; a reset or a close from this side
    // does not.
    if (ec == asio::error::eof) {
      if (Accepts(l.events, "Close")) {
        log::Info("client:", self->peer, " [close] tcp server:", l.host, ":", l.port, " connect");
        l.DeliverAll(std::make_shared<std::vector<Event>>(std::vector<Event>{{"Close", "", self->peer}}), 0,
                     [self](bool) { asio::post(self->listener->impl->loop, [self] { self->Finish(); }); });
        return;
      }
      return self->Finish();
    }
    if (ec) {
      // These two codes follow from closing the socket on this side, so they are not logged as
      // errors.
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor)
        log::Error("read from tcp server error:", ec.message(), ", addr:", self->peer);
      return self->Finish();
    }
    // TCP keeps no message borders: an event holds what one read returned, so a long message may
    // be split over several.
    std::string data(self->buf.data(), n);
    // Counts only from loopback and at the start of a read. It ends the listener and this
    // connection; other open ones carry on.
    if (self->loopback && data.starts_with(kStopMarker)) {
      log::Warn("terminate tcp server:", l.host, ":", l.port, ", workflow_id:", l.id);
      l.End();
      return self->Finish();
    }
    log::Debug("From:", self->peer, ", data:", data);
    // Unwanted data is still read and dropped, or the client's close would go unnoticed.
    if (!Accepts(l.events, "Data")) return self->Read();
    l.DeliverAll(std::make_shared<std::vector<Event>>(std::vector<Event>{{"Data", std::move(data), self->peer}}), 0,
                 [self](bool ok) {
                   asio::post(self->listener->impl->loop, [self, ok] {
                     // Reading goes on only after the run was created, so TCP's flow control slows
                     // a sender that is too fast. Shutdown may have closed the socket in the
                     // meantime.
                     if (ok && self->sock.is_open()) return self->Read();
                     self->Finish();
                   });
                 });
  });
}

void Connection::Finish() {
  TcpListener& l = *listener;
  // Nothing is left to do when the connection is out of conns and its socket is closed, as after
  // Shutdown.
  if (l.conns.erase(shared_from_this()) == 0 && !sock.is_open()) return;
  log::Warn("stop tcp server conn:", l.host, ":", l.port);
  error_code ignore;
  sock.close(ignore);
}

struct UdpListener : Listener {
  using Listener::Listener;

  bool Bind() override {
    error_code ec;
    auto addr = ListenAddress(host, ec);
    if (ec) {
      addr = asio::ip::address_v4::any();
      ec.clear();
    }
    uint16_t p = 0;
    try {
      p = static_cast<uint16_t>(std::stoul(port));
    } catch (...) {
    }
    udp::endpoint ep(addr, p);
    sock.open(ep.protocol(), ec);
    if (!ec) sock.bind(ep, ec);
    if (ec) {
      log::Error("UDPServer listen:listen udp ", host, ":", p, ": ", ec.message());
      return false;
    }
    log::Warn("start udp server:", host, ":", p);
    return true;
  }

  void Begin() override { Receive(); }

  // Owns its bytes and sender, because buf and from are overwritten by later receives.
  struct Datagram {
    std::string data;
    udp::endpoint from;
  };

  void Receive() {
    buf.assign(buffer_size, 0);
    auto self = std::static_pointer_cast<UdpListener>(shared_from_this());
    sock.async_receive_from(asio::buffer(buf), from, [self](const error_code& ec, size_t n) {
      if (self->stopped.load()) return;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
        log::Error("read udp server failed err: ", ec.message(), ", addr:", AddrText(self->from));
        // The socket stays in use after other errors, whereas a failed TCP accept ends its
        // listener.
        return self->Receive();
      }
      auto batch = std::make_shared<std::vector<Datagram>>();
      batch->push_back({std::string(self->buf.data(), n), self->from});
      // What else has arrived goes with it, so a busy port costs one hand-off per batch.
      self->sock.non_blocking(true);
      // The limit counts the first datagram too; it lets the loop return to other listeners while
      // this port is flooded.
      while (batch->size() < 256) {
        error_code more;
        udp::endpoint f;
        size_t got = self->sock.receive_from(asio::buffer(self->buf), f, 0, more);
        if (more) break;
        batch->push_back({std::string(self->buf.data(), got), f});
      }
      self->Handle(batch);
    });
  }

  // Receive is called again only from the delivery's callback; until then new datagrams wait in
  // the system's socket buffer.
  void Handle(std::shared_ptr<std::vector<Datagram>> batch) {
    auto self = std::static_pointer_cast<UdpListener>(shared_from_this());
    asio::post(impl->work, [self, batch] {
      auto enabled = models::IsWorkflowEnable(self->id);
      if (enabled.ok() && !*enabled) {
        asio::post(self->impl->loop, [self] { self->End(); });
        return;
      }
      auto list = std::make_shared<std::vector<Event>>();
      bool stop = false;
      for (const auto& d : *batch) {
        if (FromLoopback(d.from) && std::string_view(d.data).starts_with(kStopMarker)) {
          log::Warn("terminate udp server:", self->host, ":", self->port, ", workflow_id:", self->id);
          stop = true;
          // What came before the marker is still delivered and the rest is dropped: for A, marker,
          // B, a run is created for A and then the listener ends.
          break;
        }
        log::Debug("data:", d.data, " addr:", AddrText(d.from), " count:", static_cast<int64_t>(d.data.size()));
        list->push_back({"Data", d.data, AddrText(d.from)});
      }
      self->DeliverAll(list, 0, [self, stop](bool ok) {
        asio::post(self->impl->loop, [self, ok, stop] {
          if (!ok || stop) return self->End();
          if (!self->stopped.load()) self->Receive();
        });
      });
    });
  }

  // Unlike TCP's End this sets stopped, as no connection outlives the socket. The receive
  // cancelled by the close sees the flag and returns.
  void End() {
    if (!ended) {
      ended = true;
      log::Warn("end udp server:", host, ":", port);
    }
    stopped.store(true);
    error_code ignore;
    sock.close(ignore);
    Ended();
  }

  void Shutdown(bool) override { End(); }

  udp::socket sock{impl->loop};
  udp::endpoint from;
  std::vector<char> buf;
  bool ended = false;
};

// ---------------------------------------------------------------------------------------

Listeners::Listeners(ListenerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
// After an earlier Stop the registry is empty, so this second call has no listener to shut.
Listeners::~Listeners() { Stop(); }

void Listeners::Start(utils::ThreadGroup& group) {
  auto impl = impl_;
  // Clears the stopped state that Stop leaves behind; otherwise run() would return at once.
  impl->loop.restart();
  impl->work.restart();
  impl->loop_guard.emplace(impl->loop.get_executor());
  impl->work_guard.emplace(impl->work.get_executor());
  impl->running.store(true);
  // Exactly one thread runs the loop, which is what lets sockets and conns go without a lock.
  group.Start([impl](std::stop_token) { impl->loop.run(); });
  // At least one worker runs, even for a setting of 0. The stop tokens are not watched: these
  // threads end through Stop, so it must be called before the group is waited for.
  for (int i = 0; i < std::max(1, impl->options.workers); ++i) group.Start([impl](std::stop_token) { impl->work.run(); });
}

void Listeners::Stop() {
  auto impl = impl_;
  std::map<int64_t, std::shared_ptr<Listener>> all;
  {
    // Emptied under the lock but shut down outside it, because Shutdown reaches Forget, which
    // takes mu itself.
    std::lock_guard lock(impl->mu);
    all.swap(impl->registry);
  }
  for (auto& [id, l] : all) {
    l->stopped.store(true);
    impl->OnLoop([l] { l->Shutdown(true); });
  }
  // Cleared only after the shutdowns above, which need the loop. stop() then makes run() return
  // without finishing the queued handlers.
  impl->running.store(false);
  impl->loop_guard.reset();
  impl->work_guard.reset();
  impl->loop.stop();
  impl->work.stop();
}

void Listeners::Open(const models::Socket& row) {
  auto impl = impl_;
  std::shared_ptr<Listener> old;
  {
    std::lock_guard lock(impl->mu);
    auto it = impl->registry.find(row.WorkflowId);
    if (it != impl->registry.end()) {
      // A live listener on the same host, port and type is kept, so its clients are not cut off.
      if (it->second->Same(row) && !it->second->stopped.load()) return;
      old = it->second;
      impl->registry.erase(it);
    }
  }
  // The old socket should be closed before Bind, as the new row may name the same port; hence the
  // wait in OnLoop.
  if (old) impl->OnLoop([old] { old->Shutdown(true); });
  std::shared_ptr<Listener> l;
  if (row.Type == "udp") {
    l = std::make_shared<UdpListener>(impl, row);
  } else if (row.Type == "tcp") {
    l = std::make_shared<TcpListener>(impl, row);
  } else {
    return;
  }
  // The old listener is gone by now, so a failed bind leaves the workflow without one; Bind has
  // logged the reason.
  if (!l->Bind()) return;
  {
    std::lock_guard lock(impl->mu);
    auto& slot = impl->registry[row.WorkflowId];
    if (slot) impl->OnLoop([prev = slot] { prev->Shutdown(true); });
    slot = l;
  }
  // Posted after registration, so that a listener which ends at once finds its entry to remove.
  // Before Start it stays queued until the loop runs.
  asio::post(impl->loop, [l] { l->Begin(); });
}

void Listeners::Close(int64_t workflow_id) {
  auto impl = impl_;
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(impl->mu);
    auto it = impl->registry.find(workflow_id);
    if (it == impl->registry.end()) return;
    l = it->second;
    impl->registry.erase(it);
  }
  // Set before the loop gets its turn, so that workers stop creating runs without delay.
  l->stopped.store(true);
  impl->OnLoop([l] { l->Shutdown(true); });
}

bool Listeners::IsOpen(int64_t workflow_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->registry.find(workflow_id);
  // A listener marked as stopped counts as closed even while its entry is still there.
  return it != impl_->registry.end() && !it->second->stopped.load();
}

void Listeners::StartOrStop(int64_t workflow_id) {
  auto row = models::GetSocket(workflow_id);
  // The stored row decides. A failed lookup closes the listener just as a disabled row does.
  if (row.ok() && row->Enabled) return Open(*row);
  Close(workflow_id);
}

void Listeners::InitSocketAtStartUp() {
  auto rows = models::GetEnabledSockets();
  if (!rows.ok()) return;
  // Only the ids are used: StartOrStop reads each row again, so a socket disabled in between is
  // not opened.
  for (const auto& r : *rows) StartOrStop(r.WorkflowId);
}

// Only ever closes a listener, never opens one. Without an entry it returns before any lookup, and
// the lock is released first so that slow lookups do not block other callers.
void Listeners::WorkflowChanged(int64_t workflow_id) {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->registry.find(workflow_id);
    if (it == impl_->registry.end()) return;
    l = it->second;
  }
  auto row = models::GetSocket(workflow_id);
  auto w = models::GetWorkflowById(workflow_id);
  // All of these must hold, so a failed lookup of the row or the workflow closes the listener too.
  const bool keep = row.ok() && row->Enabled && l->Same(*row) && w.ok() && w->TriggerApp == "socket";
  if (!keep) Close(workflow_id);
}

Listeners& ProcessListeners() {
  // Made on the first call, once even if several threads arrive together. Its destructor never
  // runs, so the listeners close in order only through an explicit Stop.
  static auto* l = new Listeners;  // never freed: the process ends with _exit
  return *l;
}

}  // namespace vireon::socket
