/*
 * Sets up a real sshd by running system tools: the constructor makes an account and its password,
 * a host key, the config and the known-hosts file, then starts the daemon and waits for its port.
 * The files it writes live in dir_, so the destructor has only the process and the account to take
 * care of. Unavailable is to be asked first, as the constructor does not repeat its tests.
 */
#include "testing/sshd_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "utils/crypto.h"

namespace vireon::testing {
namespace {

// An absolute path, because sshd executes itself again and refuses to start without one.
constexpr const char* kSshd = "/usr/sbin/sshd";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command's exit status (no shell: every argument is quoted by us, and they are our own).
int Sh(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

std::string SshdServer::Unavailable() {
  if (::access(kSshd, X_OK) != 0) return "sshd is not installed (Debian's openssh-server)";
  if (::geteuid() != 0) return "the throw-away account and sshd need root";
  if (::access("/usr/bin/ssh-keygen", X_OK) != 0) return "ssh-keygen is missing";
  return "";
}

SshdServer::SshdServer() {
  user_ = std::string("vt").append(utils::GetRandomString(8));
  for (char& c : user_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  password_ = utils::GetRandomString(20);
  if (Sh("useradd -M -d /tmp -s /bin/sh " + user_ + " >/dev/null 2>&1") != 0)
    throw std::runtime_error("sshd: cannot make the account " + user_);
  {
    const std::string pw_file = dir_.File("pw");
    // The temporary stream is closed at the end of this statement, so chpasswd finds the whole
    // line in the file.
    std::ofstream(pw_file) << user_ << ":" << password_ << "\n";
    if (Sh("chpasswd < " + pw_file) != 0) throw std::runtime_error("sshd: cannot set the password");
    std::remove(pw_file.c_str());
  }
  const std::string key = dir_.File("host_ed25519");
  if (Sh("ssh-keygen -q -t ed25519 -N '' -f " + key + " >/dev/null") != 0)
    throw std::runtime_error("sshd: ssh-keygen failed");
  ::mkdir("/run/sshd", 0755);
  // Picked before the config and the known-hosts file are written, as both carry the number.
  port_ = FreePort();
  const std::string config = dir_.File("sshd_config");
  std::ofstream(config) << "Port " << port_ << "\n"
                        << "ListenAddress 127.0.0.1\n"
                        << "HostKey " << key << "\n"
                        << "PidFile " << dir_.File("sshd.pid") << "\n"
                        << "PasswordAuthentication yes\n"
                        << "PubkeyAuthentication no\n"
                        << "KbdInteractiveAuthentication no\n"
                        << "UsePAM no\n"
                        << "PermitRootLogin no\n"
                        << "AllowUsers " << user_ << "\n"
                        << "StrictModes no\n"
                        << "AuthorizedKeysFile none\n";
  // A .pub line reads type, key, comment; a known-hosts entry needs the first two after the
  // address.
  std::istringstream pub(ReadAll(key + ".pub"));
  std::string type, blob;
  pub >> type >> blob;
  known_hosts_ = dir_.File("known_hosts");
  std::ofstream(known_hosts_) << "[127.0.0.1]:" << port_ << " " << type << " " << blob << "\n";
  // -D keeps sshd in the foreground, so process_ holds the daemon's own pid; -e logs to stderr
  // instead of syslog, which is how the lines reach sshd.log.
  process_ = std::make_unique<Subprocess>(std::vector<std::string>{kSshd, "-D", "-e", "-f", config},
                                          dir_.File("sshd.log"));
  if (!WaitForPort(port_, 10000)) throw std::runtime_error("sshd did not come up: " + ReadAll(dir_.File("sshd.log")));
}

SshdServer::~SshdServer() {
  // Stopped before userdel, which refuses to remove an account that still has running processes.
  process_.reset();
  Sh("userdel " + user_ + " >/dev/null 2>&1");
}

// The running sshd keeps its first key, so a client checking against this file meets a mismatch.
std::string SshdServer::ChangedKnownHosts() {
  const std::string other = dir_.File("other_ed25519");
  Sh("ssh-keygen -q -t ed25519 -N '' -f " + other + " >/dev/null");
  std::istringstream pub(ReadAll(other + ".pub"));
  std::string type, blob;
  pub >> type >> blob;
  const std::string path = dir_.File("changed_known_hosts");
  std::ofstream(path) << "[127.0.0.1]:" << port_ << " " << type << " " << blob << "\n";
  return path;
}

}  // namespace vireon::testing
