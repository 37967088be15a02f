#pragma once
// A small SSH client on libssh: one connection logged in by password, and scripts run on it
// through remote shells without a terminal (each script fed as the shell's stdin). The
// server's host key must be listed in the known-hosts file the caller names; an unknown or
// changed key refuses the connection. A remote failure reads "Process exited with status N".
//
// Thread-safety: a Client and what it made are used by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "utils/status.h"

namespace vireon::sshclient {

// Receives a stream's bytes as they come.
using Writer = std::function<void(std::string_view)>;

struct DialOptions {
  std::string known_hosts_file;   // OpenSSH's known_hosts form; the only keys trusted
  int64_t connect_timeout_s = 10;  // connecting and the key exchange
};

class RemoteScript;
class RemoteShell;

struct TerminalConfig {
  std::string Term = "xterm";
  int Height = 40;  // rows
  int Weight = 80;  // columns
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "host:port" (a bare host: port 22), logged in with the password as the only method.
  static Result<std::unique_ptr<Client>> DialWithPasswd(const std::string& address, const std::string& user,
                                                        const std::string& password, const DialOptions& options);
  void Close();

  // Each line of the command text run as a command of its own.
  RemoteScript Cmd(std::string_view command);
  // The script and a line feed fed to a remote shell.
  RemoteScript Script(std::string_view script);
  // A local file's contents fed to a remote shell.
  RemoteScript ScriptFile(std::string path);
  // A shell with a pseudo-terminal, or without one.
  RemoteShell Terminal(TerminalConfig config);
  RemoteShell Shell();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class RemoteScript {
 public:
  enum class Kind { kCommandLines, kRawScript, kScriptFile };

  // The stored error, else the run by kind; a remote exit status other than 0 is
  // "Process exited with status N". A stop closes the session and fails the run.
  Status Run(std::stop_token stop = {});
  // The standard output ("Stdout already set" when a writer is set).
  Result<std::string> Output(std::stop_token stop = {});
  // Both streams captured: the output's bytes on success, else the error stream's bytes
  // beside the run's error.
  struct Smart {
    std::string bytes;  // stdout on success, stderr on failure
    Status error;
  };
  Smart SmartOutput(std::stop_token stop = {});
  // Appends a command and a line feed.
  RemoteScript& Cmd(std::string_view command);
  RemoteScript& SetStdio(Writer out, Writer err);

 private:
  friend class Client;
  RemoteScript(Client::Impl* client, Kind kind) : client_(client), kind_(kind) {}
  Status RunShell(const std::string& input, std::stop_token stop);

  Client::Impl* client_;
  Kind kind_;
  std::string buffer_;
  std::string path_;
  Status error_;
  Writer out_;
  Writer err_;
};

class RemoteShell {
 public:
  RemoteShell& SetStdio(std::string input, Writer out, Writer err);
  // Runs the shell until it ends, fed the input text (the server has no terminal of its own
  // to hand over).
  Status Start(std::stop_token stop = {});

 private:
  friend class Client;
  RemoteShell(Client::Impl* client, bool pty, TerminalConfig config)
      : client_(client), pty_(pty), config_(std::move(config)) {}

  Client::Impl* client_;
  bool pty_;
  TerminalConfig config_;
  std::string input_;
  Writer out_;
  Writer err_;
};

}  // namespace vireon::sshclient
