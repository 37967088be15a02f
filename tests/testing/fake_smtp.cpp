/*
 * Plays an SMTP server on loopback and keeps what it is sent, so a test can inspect messages and
 * failed logins. A single thread accepts and serves one session at a time; a second client waits
 * in the listen backlog until the first leaves. Each session reads command lines through a small
 * connection class that can switch to TLS midway, and gathers sender, recipients and body into one
 * message. Messages and the refusal count are shared with the test under a mutex, and a pipe byte
 * ends the waits on destruction. ParseSmtpMessage then takes a stored message apart.
 */
#include "testing/fake_smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "testing/fake_http.h"
#include "utils/crypto.h"

namespace vireon::testing {

struct FakeSmtpServer::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

namespace {

class Line {
 public:
  Line(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~Line() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  bool StartTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    // Bytes that arrived in the clear must not be taken for commands received over TLS, so
    // leftovers are dropped before the handshake.
    buffer_.clear();
    return Readable() && SSL_accept(ssl_) == 1;
  }
  bool tls() const { return ssl_ != nullptr; }
  void Send(const std::string& text) {
    const std::string line = text + "\r\n";
    if (ssl_) {
      SSL_write(ssl_, line.data(), static_cast<int>(line.size()));
    } else {
      (void)::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
    }
  }
  // One line without its CRLF; false when the peer went away.
  bool Read(std::string* out) {
    for (;;) {
      size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        *out = buffer_.substr(0, end);
        // One read may bring several lines or part of one. From "A\r\nB" the caller gets "A", and
        // "B" stays until its own CRLF arrives.
        buffer_.erase(0, end + 2);
        return true;
      }
      char buf[4096];
      // Already decrypted bytes do not show up in poll, so it is skipped while OpenSSL still holds
      // some.
      if (!(ssl_ && SSL_pending(ssl_) > 0) && !Readable()) return false;
      int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  bool Readable() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // False after ten idle seconds or once the destructor has written to the pipe, which ends the
    // session either way.
    return ::poll(fds, 2, 10000) > 0 && !fds[1].revents;
  }
  int fd_;
  int wake_;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

std::string Base64Text(const std::string& b64) {
  auto r = utils::Base64Decode(b64);
  // Text that cannot be decoded becomes an empty string, so a malformed login goes through the
  // same comparison as a wrong one.
  return r.ok() ? *r : std::string();
}

std::string HmacMd5Hex(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return utils::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Address(const std::string& arg) {
  size_t a = arg.find('<'), b = arg.find('>');
  // "FROM:<a@b>" has its brackets at 5 and 9 and yields "a@b"; parameters after the bracket are
  // dropped. Without both brackets the argument comes back whole.
  return a == std::string::npos || b == std::string::npos ? arg : arg.substr(a + 1, b - a - 1);
}

}  // namespace

FakeSmtpServer::FakeSmtpServer(Options options) : options_(std::move(options)), impl_(new Impl) {
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  // Made for every server, whatever the options, so ca_pem_ is filled even when no session uses
  // TLS.
  ca_pem_ = MakeCertificate(impl_->ctx);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(wake_) != 0) {
    throw std::runtime_error("fake smtp server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Last, since the thread uses the socket, the pipe and the TLS context set up above.
  thread_ = std::thread([this] { Serve(); });
}

FakeSmtpServer::~FakeSmtpServer() {
  (void)::write(wake_[1], "x", 1);
  // The session in progress uses impl_ and the descriptors, so they are released only after the
  // thread has ended.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  delete impl_;
}

std::vector<SmtpMessage> FakeSmtpServer::messages() const {
  // The serving thread may append at this moment, so the caller gets a copy made under the lock.
  std::lock_guard l(mu_);
  return messages_;
}

int FakeSmtpServer::refused_logins() const {
  std::lock_guard l(mu_);
  return refused_;
}

void FakeSmtpServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      // The surrounding block ends the Line before the socket is closed, because its destructor
      // still sends the TLS shutdown.
      Line c(fd, wake_[0]);
      // With implicit TLS the handshake precedes the greeting; if it fails, neither greeting nor
      // command loop runs.
      bool ok = !options_.implicit_tls || c.StartTls(impl_->ctx);
      SmtpMessage m;
      if (ok) c.Send("220 fake ESMTP");
      std::string line;
      while (ok && c.Read(&line)) {
        // Verbs match in any case: "mail FROM:<a@b>" gives "MAIL" and "FROM:<a@b>". A line without
        // a space is all verb.
        const std::string verb = Upper(line.substr(0, line.find(' ')));
        const std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        if (verb == "EHLO" || verb == "HELO") {
          c.Send("250-fake");
          // Offered under the same condition as the STARTTLS branch accepts it, so a session
          // already in TLS neither sees it nor can repeat it.
          if (options_.starttls && !c.tls()) c.Send("250-STARTTLS");
          std::string auth;
          for (const auto& mech : options_.mechanisms) auth += " " + mech;
          if (!auth.empty()) c.Send("250-AUTH" + auth);
          // "250-" announces further lines and "250 " ends the reply, so this one must stay last
          // whatever the options add above.
          c.Send("250 8BITMIME");
        } else if (verb == "STARTTLS" && options_.starttls && !c.tls()) {
          c.Send("220 go ahead");
          ok = c.StartTls(impl_->ctx);
        } else if (verb == "AUTH") {
          std::istringstream words(arg);
          std::string mech, initial;
          words >> mech >> initial;
          mech = Upper(mech);
          bool good = false;
          if (mech == "CRAM-MD5") {
            const std::string challenge = "<1896.697170952@fake>";
            c.Send("334 " + utils::Base64Encode(challenge));
            std::string answer;
            // A peer that leaves in the middle of a login ends the session without counting as
            // refused.
            if (!c.Read(&answer)) break;
            const std::string text = Base64Text(answer);
            // The expected answer is the user name, a space and the hex HMAC-MD5 of the challenge
            // keyed with the password, so the password itself never crosses the line.
            good = text == options_.user + " " + HmacMd5Hex(options_.password, challenge);
          } else if (mech == "PLAIN") {
            // The client may send its response along with AUTH or wait for an empty 334 prompt;
            // both paths meet at the comparison.
            if (initial.empty()) {
              c.Send("334 ");
              if (!c.Read(&initial)) break;
            }
            // The explicit length 1 keeps the NUL, which a plain literal would lose. User "a" with
            // password "b" is expected as the four bytes 00 61 00 62.
            good = Base64Text(initial) == std::string("\0", 1) + options_.user + std::string("\0", 1) + options_.password;
          } else if (mech == "LOGIN") {
            std::string user, pass;
            if (initial.empty()) {
              c.Send("334 VXNlcm5hbWU6");
              if (!c.Read(&initial)) break;
            }
            // The first answer is the user name, which may already have come with the command; the
            // password always has its own prompt.
            c.Send("334 UGFzc3dvcmQ6");
            if (!c.Read(&pass)) break;
            good = Base64Text(initial) == options_.user && Base64Text(pass) == options_.password;
          }
          if (good) {
            // Stored in the session's message, so a test can see which mechanism the sender logged
            // in with.
            m.mechanism = mech;
            c.Send("235 ok");
          } else {
            std::lock_guard l(mu_);
            // Counted before the 535 goes out, so a client that has seen the refusal finds it in
            // refused_logins(). An unknown mechanism lands here as well.
            ++refused_;
            c.Send("535 authentication failed");
          }
        } else if (verb == "MAIL") {
          m.from = Address(arg);
          c.Send("250 ok");
        } else if (verb == "RCPT") {
          m.to.push_back(Address(arg));
          c.Send("250 ok");
        } else if (verb == "DATA") {
          c.Send("354 go on");
          std::string data;
          while (c.Read(&line) && line != ".") {
            // Senders double a leading dot so that a text line is not mistaken for the closing
            // "."; one is removed here, and "..a" becomes ".a".
            if (line.rfind("..", 0) == 0) line.erase(0, 1);
            data += line + "\r\n";
          }
          m.data = data;
          m.tls = c.tls();
          {
            std::lock_guard l(mu_);
            // Stored before "250 queued" is sent, so a test whose client has that reply can read
            // messages() at once.
            messages_.push_back(m);
          }
          c.Send("250 queued");
        } else if (verb == "QUIT") {
          c.Send("221 bye");
          break;
        } else if (verb == "RSET" || verb == "NOOP") {
          c.Send("250 ok");
        } else {
          c.Send("502 unknown");
        }
      }
    }
    ::close(fd);
  }
}

SmtpParts ParseSmtpMessage(const std::string& data) {
  SmtpParts parts;
  const size_t head_end = data.find("\r\n\r\n");
  const std::string head = data.substr(0, head_end);
  auto header = [&](const std::string& name) {
    size_t at = head.find(name + ": ");
    if (at == std::string::npos) return std::string();
    size_t end = head.find("\r\n", at);
    // With "Subject: Hi" at 0 the value starts at 9 and the line ends at 11, leaving 2 characters.
    // For the last header no CRLF is found and substr runs to the end of the head.
    return head.substr(at + name.size() + 2, end - at - name.size() - 2);
  };
  parts.from_header = header("From");
  std::string subject = header("Subject");
  // Strips the 10-character prefix and the closing "?=": the 16 characters of "=?UTF-8?B?SGk=?="
  // leave "SGk=", which decodes to "Hi".
  if (subject.rfind("=?UTF-8?B?", 0) == 0) subject = Base64Text(subject.substr(10, subject.size() - 12));
  parts.subject = subject;
  const std::string type = header("Content-Type");
  const size_t b = type.find("boundary=\"");
  // A message that is not multipart returns here with sender and subject alone.
  if (b == std::string::npos) return parts;
  // In the body each delimiter is the declared boundary with two dashes in front: "b1" is searched
  // as "--b1".
  const std::string boundary = "--" + type.substr(b + 10, type.find('"', b + 10) - b - 10);
  size_t at = data.find(boundary, head_end);
  while (at != std::string::npos) {
    size_t start = at + boundary.size();
    // Two more dashes after the delimiter mark the end of the last part.
    if (data.compare(start, 2, "--") == 0) break;
    size_t next = data.find(boundary, start);
    // The 2 skips the CRLF behind the delimiter, so the part begins with its own headers.
    const std::string part = data.substr(start + 2, next - start - 2);
    const size_t body_at = part.find("\r\n\r\n");
    const std::string part_head = part.substr(0, body_at);
    std::string body = part.substr(body_at + 4);
    std::string flat;
    // Encoded bodies are wrapped over lines, and the CRLF before the next delimiter belongs to the
    // part too; removing the breaks leaves one unbroken base64 text.
    for (char ch : body)
      if (ch != '\r' && ch != '\n') flat.push_back(ch);
    const std::string bytes = Base64Text(flat);
    if (part_head.find("text/html") != std::string::npos) {
      parts.html = bytes;
    } else {
      const size_t n = part_head.find("filename=\"");
      // A part that is not HTML counts as an attachment, under an empty name when it has no
      // filename.
      std::string name = n == std::string::npos ? "" : part_head.substr(n + 10, part_head.find('"', n + 10) - n - 10);
      parts.attachments.emplace_back(name, bytes);
    }
    at = next;
  }
  return parts;
}

}  // namespace vireon::testing
