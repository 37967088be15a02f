#include "http/server.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/worker_pool.h"
#include "utils/logger.h"

namespace vireon::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

class Connection;

}  // namespace

struct Server::Impl {
  net::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::set<std::weak_ptr<Connection>, std::owner_less<std::weak_ptr<Connection>>> connections;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::unique_ptr<WorkerPool> pool;  // from Start to Stop
  // Handlers running on I/O threads, and how many may: all threads but one, so that however
  // many of those handlers block, one thread is left to read, write and hand on requests.
  std::atomic<int> inline_running{0};
  int inline_limit = 0;

  void Accept(Server* server);
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Server* server, WorkerPool* pool, const std::atomic<bool>& stopped,
             std::atomic<int>& inline_running, int inline_limit, const ServerOptions& options)
      : stream_(std::move(socket)),
        server_(server),
        pool_(pool),
        stopped_(stopped),
        inline_running_(inline_running),
        inline_limit_(inline_limit),
        options_(options) {}

  void Start() {
    // Lets a worker's write stop at a full send buffer instead of waiting in it.
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    Read();
  }

  void Close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->socket_mu_);
      self->closed_ = true;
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
    stream_.expires_after(std::chrono::seconds(options_.idle_timeout_seconds));
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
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
    auto req = parser_->release();
    keep_alive_ = req.keep_alive();
    ctx_ = std::make_shared<Context>();
    Request& r = ctx_->request;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    std::string_view target = r.target;
    auto q = target.find('?');
    r.path = PercentDecode(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& field : req) r.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    r.body = std::move(req.body());
    beast::error_code addr_ec;
    auto ep = stream_.socket().remote_endpoint(addr_ec);
    if (!addr_ec) {
      auto a = ep.address();
      r.remote_ip = a.is_v6() && a.to_v6().is_v4_mapped()
                        ? net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string()
                        : a.to_string();
    }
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
    stream_.expires_never();  // a deferred handler may take its time
    // Filters must not block: they run here. Routing and the handler run here too while
    // another I/O thread is free (a hand-off costs two thread wake-ups, more than most
    // handlers), else on a worker. This connection reads nothing more until the answer is
    // written, so answers keep the order of the requests.
    if (server_->RunFilters(*ctx_)) {
      if (!ctx_->deferred()) Send();
      return;
    }
    if (inline_running_.fetch_add(1, std::memory_order_acq_rel) < inline_limit_) {
      server_->RunRoute(*ctx_);
      inline_running_.fetch_sub(1, std::memory_order_acq_rel);
      if (!ctx_->deferred()) Send();
      return;
    }
    inline_running_.fetch_sub(1, std::memory_order_acq_rel);
    if (!pool_->Post([self = shared_from_this()] { self->Handle(); })) {
      SendPlain(503, "503 service unavailable", false);
    }
  }

  // On a worker; Send goes back to the connection's strand. The context is held here: a deferred
  // answer finished inside the handler may already be written, and ctx_ replaced, on the strand.
  void Handle() {
    std::shared_ptr<Context> ctx = ctx_;
    server_->RunRoute(*ctx);
    if (!ctx->deferred()) SendFromWorker();
  }

  void SendPlain(int status, std::string body, bool keep_alive) {
    keep_alive_ = keep_alive;
    ctx_ = std::make_shared<Context>();
    ctx_->Write(status, "text/plain; charset=utf-8", std::move(body));
    Send();
  }

  std::shared_ptr<bhttp::response<bhttp::string_body>> BuildResponse() {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->result(static_cast<unsigned>(ctx_->response.status));
    res->version(11);
    for (const auto& [k, v] : ctx_->response.headers) res->insert(k, v);
    res->body() = std::move(ctx_->response.body);
    res->keep_alive(keep_alive_);
    res->prepare_payload();
    return res;
  }

  // On the strand.
  void Send() {
    auto res = BuildResponse();
    stream_.expires_after(std::chrono::seconds(options_.idle_timeout_seconds));
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      self->AfterWrite(ec);
    });
  }

  // On a worker, for an answer that was not deferred: most answers fit the socket's send buffer,
  // so the worker writes them itself and the client does not wait for an I/O thread to wake up.
  // What does not fit is written on from the strand; the next read starts there in any case.
  void SendFromWorker() {
    auto res = BuildResponse();
    auto sr = std::make_shared<bhttp::serializer<false, bhttp::string_body>>(*res);
    beast::error_code ec;
    {
      std::lock_guard lock(socket_mu_);  // against Close, the only strand work that may overlap
      if (closed_) {
        ec = net::error::operation_aborted;
      } else {
        bhttp::write(stream_.socket(), *sr, ec);
      }
    }
    if (ec == net::error::would_block || ec == net::error::try_again) {
      net::post(stream_.get_executor(), [self = shared_from_this(), res, sr] {
        self->stream_.expires_after(std::chrono::seconds(self->options_.idle_timeout_seconds));
        bhttp::async_write(self->stream_, *sr, [self, res, sr](beast::error_code ec, std::size_t) {
          self->AfterWrite(ec);
        });
      });
      return;
    }
    net::post(stream_.get_executor(), [self = shared_from_this(), ec] { self->AfterWrite(ec); });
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
  std::mutex socket_mu_;
  bool closed_ = false;  // by Close, under socket_mu_
  const Server* server_;
  WorkerPool* pool_;
  const std::atomic<bool>& stopped_;
  std::atomic<int>& inline_running_;
  const int inline_limit_;
  const ServerOptions& options_;
};

}  // namespace

void Server::Impl::Accept(Server* server) {
  acceptor->async_accept(net::make_strand(ioc), [this, server](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (!ec) {
      auto conn = std::make_shared<Connection>(std::move(socket), server, pool.get(), stopped, inline_running,
                                               inline_limit, server->options_);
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
    impl_->acceptor.emplace(impl_->ioc);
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
  int workers = options_.workers > 0 ? options_.workers : DefaultWorkerCount();
  impl_->pool = std::make_unique<WorkerPool>(workers, options_.queue_limit);
  int n = options_.threads > 0 ? options_.threads : static_cast<int>(std::thread::hardware_concurrency());
  if (n <= 0) n = 2;
  impl_->inline_limit = n - 1;
  impl_->work.emplace(impl_->ioc.get_executor());
  for (int i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void Server::Run() {
  Start();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

void Server::Stop() {
  if (impl_->stopped.exchange(true)) return;
  net::post(impl_->ioc, [this] {
    beast::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
  });
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& w : impl_->connections) {
      if (auto c = w.lock()) c->Close();
    }
  }
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  // After the I/O threads: what a running handler posts back then is simply never run.
  if (impl_->pool) impl_->pool->Stop();
}

namespace {

void AnswerFailure(Context& ctx, const char* what) {
  log::Error("handler of ", ctx.request.method, " ", ctx.request.path, " failed", what[0] ? ": " : "", what);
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
    const Handler* h = router_.Match(ctx.request.method, ctx.request.path, &ctx.request.params);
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
