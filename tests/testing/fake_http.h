#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: each connection is read on a thread of its
// own, answered by the test's handler and closed. Request bodies need a Content-Length. In TLS
// mode it presents a self-signed certificate for 127.0.0.1 and localhost, whose PEM text
// (ca_pem) a test trusts through a file.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace vireon::testing {

struct HttpRequest {
  std::string method;
  std::string path;  // with its query
  std::map<std::string, std::string> headers;  // names in lowercase
  std::string body;
};

// How an answer's body is delimited.
enum class Framing { kLength, kChunked, kClose };

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::kLength;
};

class FakeHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  struct Options {
    bool tls = false;
  };

  explicit FakeHttpServer(Handler handler) : FakeHttpServer(std::move(handler), Options{}) {}
  FakeHttpServer(Handler handler, Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path ("https://" in TLS mode)
  std::string Url(const std::string& path) const;
  // Every request received so far, in order.
  std::vector<HttpRequest> requests() const;
  // The certificate in TLS mode.
  const std::string& ca_pem() const { return ca_pem_; }

 private:
  struct Tls;
  void Serve();
  void Answer(int fd);

  Handler handler_;
  std::unique_ptr<Tls> tls_;
  std::string ca_pem_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> connections_;  // joined by the serving thread as it ends
  std::thread thread_;
};

// Puts a fresh self-signed certificate for 127.0.0.1 and localhost (and its key) into the
// context; answers its PEM text, for a file a client trusts.
std::string MakeCertificate(ssl_ctx_st* ctx);

// A server that answers one path with the body, of the content type, and every other path 404.
inline std::unique_ptr<FakeHttpServer> ServeOne(std::string path, std::string content_type, std::string body) {
  return std::make_unique<FakeHttpServer>(
      [path = std::move(path), type = std::move(content_type), body = std::move(body)](const HttpRequest& r) {
        if (r.path == path) return HttpResponse{200, {{"Content-Type", type}}, body};
        return HttpResponse{404, {}, "none"};
      });
}

// The raw value of a query parameter of a request path ("/p?a=1&b=2"); "" when absent.
std::string QueryValue(const std::string& path, const std::string& name);

// A loopback port nothing listens on (bound once, then closed).
int ClosedLoopbackPort();

// A TCP socket listening on 127.0.0.1 that nothing accepts on by itself: for peers that never
// answer. socket_flags join SOCK_STREAM; *port is its port. -1 when it cannot listen.
int SilentLoopbackListener(int* port, int socket_flags = 0);

}  // namespace vireon::testing
