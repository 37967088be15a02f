#pragma once
// A private sshd (Debian's openssh-server) on a free loopback port: its own config and
// ed25519 host key in a temporary folder, password logins only, and a throw-away account
// with a random password, made before the start and removed after the stop. Needs root (the
// account, and sshd's privilege separation); Available() tells whether this machine can.

#include <memory>
#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vireon::testing {

class SshdServer {
 public:
  // "" when a server can be started here, else why not (for GTEST_SKIP).
  static std::string Unavailable();

  // Throws when the account cannot be made or the server does not come up.
  SshdServer();
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // A known-hosts file listing this server's key ("[127.0.0.1]:<port> <key>").
  const std::string& known_hosts() const { return known_hosts_; }
  // One that lists another key for the same address.
  std::string ChangedKnownHosts();

 private:
  TempDir dir_;
  std::string user_;
  std::string password_;
  std::string known_hosts_;
  int port_ = 0;
  std::unique_ptr<Subprocess> process_;
};

}  // namespace vireon::testing
