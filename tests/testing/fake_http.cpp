/*
 * Runs a small HTTP/1.1 server on a loopback port the kernel picks, plain or over TLS with a
 * certificate it signs itself. One thread accepts; each connection gets its own thread, which
 * reads one request, records it under a mutex, calls the test's handler and writes the answer. A
 * pipe stops it all: the destructor writes one byte that nobody reads, so each poll on the read
 * end sees it, and the threads are joined before the descriptors close. The free functions serve
 * other fakes and tests that need a certificate, a silent or refusing port, or a query value.
 */
#include "testing/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace vireon::testing {

namespace {

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for a negative char, which a byte above 0x7F can
  // be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

struct FakeHttpServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// A self-signed certificate for 127.0.0.1 and localhost; its PEM text.
std::string MakeCertificate(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("fake http server: no key");
  // X.509 versions count from zero: 2 means v3, the version that may carry the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now, so a small clock difference does not make it "not
  // yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which makes it self-signed. The name is copied here, so its entries
  // must be added before this call.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields and extensions set above; anything changed after this line
  // would invalidate it.
  X509_sign(cert, key, EVP_sha256());
  // The context takes its own references to certificate and key, so both can be freed at the end.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own memory, so the text is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

namespace {

// One accepted connection, plain or TLS; reads give up when the server is being destroyed.
class Conn {
 public:
  Conn(int fd, int wake, SSL_CTX* ctx) : fd_(fd), wake_(wake) {
    if (ctx) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd);
      // Waiting before the handshake keeps a client that connects and says nothing from blocking
      // SSL_accept while the server is being destroyed.
      if (!WaitReadable() || SSL_accept(ssl_) != 1) ok_ = false;
    }
  }
  ~Conn() {
    if (ssl_) {
      if (ok_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  bool ok() const { return ok_; }
  ssize_t Read(char* buf, size_t n) {
    if (!ok_) return -1;
    // Bytes OpenSSL has already decrypted no longer make the socket readable; polling for them
    // would stall until the timeout, so SSL_pending is asked first.
    if (!(ssl_ && SSL_pending(ssl_) > 0) && !WaitReadable()) return -1;
    if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(n));
    return ::recv(fd_, buf, n, 0);
  }
  // `more`: the rest follows at once (the kernel holds a partial segment back for it).
  void Send(std::string_view data, bool more = false) {
    // A write may take part of the data, so the loop continues from what was accepted.
    // MSG_NOSIGNAL turns a vanished plain peer into an error return instead of SIGPIPE.
    for (size_t done = 0; ok_ && done < data.size();) {
      ssize_t n = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                       : ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  bool WaitReadable() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // Ten seconds without data, a poll error or the wake byte all count as "give up"; the wake
    // byte wins even when data is waiting too.
    if (::poll(fds, 2, 10000) <= 0 || fds[1].revents) return false;
    return true;
  }
  int fd_;
  int wake_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

}  // namespace

int SilentLoopbackListener(int* port, int socket_flags) {
  int fd = ::socket(AF_INET, SOCK_STREAM | socket_flags, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Once listening, the kernel completes handshakes up to the backlog by itself, so a client
  // connects successfully and then waits.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

int ClosedLoopbackPort() {
  // Bound but never put into listening state, so connecting to the port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

FakeHttpServer::FakeHttpServer(Handler handler, Options options) : handler_(std::move(handler)) {
  if (options.tls) {
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    ca_pem_ = MakeCertificate(tls_->ctx);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::pipe(wake_) != 0) {
    throw std::runtime_error("fake http server: cannot listen");
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve reads the listening socket, the pipe and the TLS context without a
  // lock.
  thread_ = std::thread([this] { Serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  // Serve joins the connection threads before it ends, so after this join no thread uses the
  // handler, the mutex or the descriptors.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakeHttpServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The list is touched by the serving thread alone and needs no lock. Answer destroys its Conn
    // before the close, so the TLS shutdown still has an open socket.
    connections_.emplace_back([this, fd] {
      Answer(fd);
      ::close(fd);
    });
  }
  for (std::thread& t : connections_) t.join();
}

void FakeHttpServer::Answer(int fd) {
  Conn conn(fd, wake_[0], tls_ ? tls_->ctx : nullptr);
  if (!conn.ok()) return;
  std::string data;
  char buf[4096];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = conn.Read(buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  std::size_t line_end = data.find("\r\n");
  std::string first = data.substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters from 4:
  // "/a?x=1".
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // The last header's CRLF is the first half of the blank line, at head_end, so pos then passes
  // head_end and the loop ends.
  for (std::size_t pos = line_end + 2; pos < head_end;) {
    std::size_t end = data.find("\r\n", pos);
    std::string line = data.substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t v = line.find_first_not_of(' ', colon + 1);
    // A repeated header overwrites the earlier value; leading spaces are dropped.
    req.headers[Lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
  }
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    length = std::stoul(it->second);
  }
  // The reads above may have run past the head, so the body starts with what is already here and
  // only the remainder is awaited.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    ssize_t n = conn.Read(buf, sizeof buf);
    if (n <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so a client that has its answer also finds its request in
    // requests().
    requests_.push_back(req);
  }
  // Called without the lock and possibly from several connection threads at once; a handler with
  // shared state must guard it itself.
  HttpResponse resp = handler_(req);
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " Fake\r\n";
  for (const auto& [name, value] : resp.headers) out += name + ": " + value + "\r\n";
  switch (resp.framing) {
    case Framing::kLength:
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      break;
    case Framing::kChunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::kClose:
      break;
  }
  out += "Connection: close\r\n\r\n";
  if (resp.framing == Framing::kChunked) {
    // Two chunks when there is enough to split, then the last one.
    for (std::size_t pos = 0, half = (resp.body.size() + 1) / 2; pos < resp.body.size(); pos += half) {
      std::string piece = resp.body.substr(pos, half);
      char size[32];
      // Chunk sizes are hexadecimal: a 16-byte piece is announced as "10".
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    out += "0\r\n\r\n";
    conn.Send(out);
  } else {
    // The body as it is: a large page is not copied behind the head.
    bool body = req.method != "HEAD" && !resp.body.empty();
    conn.Send(out, body);
    if (body) conn.Send(resp.body);
  }
}

std::string QueryValue(const std::string& path, const std::string& name) {
  auto q = path.find('?');
  if (q == std::string::npos) return "";
  std::string query = path.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    std::string pair = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The "=" in the comparison keeps "a" from matching "ab=1". In "a=1&b=2" a search for "b"
    // skips the first pair, restarts at 4 and returns "2". The first of several equal names wins,
    // and nothing is percent-decoded.
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

}  // namespace vireon::testing
