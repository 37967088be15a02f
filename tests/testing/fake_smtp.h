#pragma once
// A small SMTP server on 127.0.0.1 for tests: EHLO with the AUTH mechanisms it is given,
// STARTTLS (or TLS from the first byte) with a self-signed certificate for 127.0.0.1, the
// logins CRAM-MD5 (its digest checked), PLAIN and LOGIN against one user and password, and
// every message it accepts recorded. Connections are served one after another.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vireon::testing {

struct SmtpMessage {
  std::string mechanism;  // the login's mechanism, "" without one
  bool tls = false;       // the message came over TLS
  std::string from;       // MAIL FROM's address
  std::vector<std::string> to;
  std::string data;       // the message text as sent, dot-stuffing removed
};

class FakeSmtpServer {
 public:
  struct Options {
    bool starttls = true;       // offered in EHLO
    bool implicit_tls = false;  // TLS from the first byte
    std::vector<std::string> mechanisms{"CRAM-MD5", "PLAIN", "LOGIN"};
    std::string user = "sender@example.com";
    std::string password = "smtp-secret";
  };
  explicit FakeSmtpServer(Options options);
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  int port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  std::vector<SmtpMessage> messages() const;
  // Logins refused so far.
  int refused_logins() const;

 private:
  struct Impl;
  void Serve();

  Options options_;
  Impl* impl_;
  std::string ca_pem_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<SmtpMessage> messages_;
  int refused_ = 0;
  std::thread thread_;
};

// The decoded text/html part and the attachments (name, bytes) of a recorded message.
struct SmtpParts {
  std::string html;
  std::vector<std::pair<std::string, std::string>> attachments;
  std::string subject;  // decoded
  std::string from_header;
};
SmtpParts ParseSmtpMessage(const std::string& data);

}  // namespace vireon::testing
