#pragma once
// A SQL Server stand-in on 127.0.0.1 that reads what FreeTDS's driver sends up to its login:
// the pre-login is answered with "no encryption", then the login record's user, password and
// database are decoded (UCS-2; the password's bytes nibble-swapped and XORed with 0xA5) and
// the connection is closed. So a client never gets further than the login.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vireon::testing {

class FakeTdsLogin {
 public:
  FakeTdsLogin();
  ~FakeTdsLogin();
  FakeTdsLogin(const FakeTdsLogin&) = delete;
  FakeTdsLogin& operator=(const FakeTdsLogin&) = delete;

  int port() const { return port_; }
  struct Login {
    std::string user, password, database;
  };
  // The logins received so far, in order.
  std::vector<Login> logins() const;

 private:
  void Serve();

  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Login> logins_;
  std::thread thread_;
};

}  // namespace vireon::testing
