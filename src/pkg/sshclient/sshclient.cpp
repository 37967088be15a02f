/*
 * Opens password-authenticated SSH connections through libssh and runs commands, scripts and
 * shells on them. DialWithPasswd checks the server's host key before it sends the password, then
 * hands the live session to a Client. The RemoteScript and RemoteShell objects made by that Client
 * borrow its session through a raw pointer, so they must not outlive it. Their runs end in
 * Exchange, which opens a new channel on the shared session, feeds the input, passes both output
 * streams to the writers and turns the exit status into a Status.
 */
#include "pkg/sshclient/sshclient.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

namespace vireon::sshclient {

// Owns the session. Scripts and shells keep a pointer to this struct rather than to the session,
// so after Close they see a null session and return an error instead of using freed memory.
struct Client::Impl {
  ssh_session session = nullptr;
  std::string address;
  ~Impl() { Close(); }
  void Close() {
    // Makes a second call harmless: the destructor calls Close again after an explicit
    // Client::Close.
    if (!session) return;
    ssh_disconnect(session);
    ssh_free(session);
    session = nullptr;
  }
};

namespace {

// The error text lives in the session, so this must run before the session is freed.
Status SessionError(const char* what, ssh_session s) {
  return Status::Error(std::string("ssh: ") + what + ": " + ssh_get_error(s));
}

// host and port of "host:port", "[v6]:port" or a bare host.
bool SplitAddress(const std::string& address, std::string* host, int* port) {
  *port = 22;
  std::string rest;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    // "[::1]:2222" has its bracket at index 4, which gives host "::1" and rest ":2222"; without a
    // closing bracket the address is refused.
    if (close == std::string::npos) return false;
    *host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
  } else {
    // With no colon, rfind gives npos, substr then takes the whole text as the host, and rest
    // stays empty, which keeps port 22.
    size_t colon = address.rfind(':');
    *host = address.substr(0, colon);
    if (colon != std::string::npos) rest = address.substr(colon);
  }
  if (!rest.empty()) {
    // Refuses text after the bracket that is not a port, as in "[::1]22", and a colon with nothing
    // behind it, as in "box:".
    if (rest.front() != ':' || rest.size() == 1) return false;
    try {
      size_t used = 0;
      *port = std::stoi(rest.substr(1), &used);
      // stoi stops at the first non-digit, so the count of characters used must cover all the
      // text: "22x" uses 2 of 3 and is refused.
      if (used != rest.size() - 1 || *port <= 0 || *port > 65535) return false;
    } catch (...) {
      // stoi throws on text without a number and on values too large for an int; both count as a
      // bad address.
      return false;
    }
  }
  return !host->empty();
}

// Closes and frees the channel on every return path of Exchange, a stop included. The session
// itself stays open.
struct Channel {
  ssh_channel ch;
  ~Channel() {
    if (!ch) return;
    if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
    ssh_channel_free(ch);
  }
};

// Reads what both streams hold now; false on a channel error.
bool Drain(ssh_channel ch, const Writer& out, const Writer& err, bool* any) {
  char buf[16384];
  for (int is_stderr : {0, 1}) {
    for (;;) {
      // A negative result other than SSH_ERROR means end of stream and 0 means nothing is waiting;
      // both just move on to the next stream.
      int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, is_stderr);
      if (n == SSH_ERROR) return false;
      if (n <= 0) break;
      *any = true;
      const Writer& w = is_stderr ? err : out;
      // Without a writer the bytes are still read and dropped, since unread data would use up the
      // receive window and stall the remote side.
      if (w) w(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  return true;
}

// One session: a shell (command null) or the command, fed the input, both streams read
// until the remote end closes them; the exit status decides.
Status Exchange(ssh_session s, const char* command, const std::string& input, const TerminalConfig* pty,
                const Writer& out, const Writer& err, std::stop_token stop) {
  Channel c{ssh_channel_new(s)};
  if (!c.ch) return SessionError("new session", s);
  if (ssh_channel_open_session(c.ch) != SSH_OK) return SessionError("open session", s);
  // The terminal has to be requested before the shell or command starts, as it applies to what is
  // started afterwards.
  if (pty && ssh_channel_request_pty_size(c.ch, pty->Term.c_str(), pty->Weight, pty->Height) != SSH_OK)
    return SessionError("request pty", s);
  const int started = command ? ssh_channel_request_exec(c.ch, command) : ssh_channel_request_shell(c.ch);
  if (started != SSH_OK) return SessionError(command ? "exec" : "shell", s);
  const Status stopped = Status::Error("ssh: the run was stopped");
  // The input goes as the remote window allows, reading meanwhile, so a script that prints
  // much while it is still being fed cannot block both sides.
  size_t off = 0;
  while (off < input.size()) {
    if (stop.stop_requested()) return stopped;
    // The window is the number of bytes the remote side accepts right now. Writing no more than
    // that keeps the write from waiting while output piles up unread.
    const uint32_t window = ssh_channel_window_size(c.ch);
    if (window > 0) {
      // With 100000 bytes left and a window of 65536 this sends 32768; with a window of 1000 it
      // sends 1000.
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>({input.size() - off, window, 32768}));
      int w = ssh_channel_write(c.ch, input.data() + off, n);
      if (w == SSH_ERROR) return SessionError("write", s);
      // Advances by what was really taken, which may be less than n; the next pass sends the rest.
      off += static_cast<size_t>(w);
    }
    bool any = false;
    if (!Drain(c.ch, out, err, &any)) return SessionError("read", s);
    // Waits only when nothing could be sent or read, so the loop does not spin; 100 ms also bounds
    // the delay before the next stop check.
    if (window == 0 && !any) ssh_channel_poll_timeout(c.ch, 100, 0);
  }
  // Tells the remote shell that its input is over; a shell reading its script from stdin would
  // otherwise wait for more.
  if (ssh_channel_send_eof(c.ch) == SSH_ERROR) return SessionError("eof", s);
  for (;;) {
    if (stop.stop_requested()) return stopped;
    bool any = false;
    if (!Drain(c.ch, out, err, &any)) return SessionError("read", s);
    if (any) continue;
    // Checked only after a pass that read nothing, so output that came in before the end of the
    // stream reaches the writers first.
    if (ssh_channel_is_eof(c.ch) || !ssh_channel_is_open(c.ch)) break;
    if (ssh_channel_poll_timeout(c.ch, 100, 0) == SSH_ERROR) return SessionError("read", s);
  }
  const int status = ssh_channel_get_exit_status(c.ch);
  if (status == 0) return {};
  // libssh gives a negative value when the server sent no exit status, for example when the
  // connection ended early.
  if (status < 0) return Status::Error("Process exited without an exit status");
  return Status::Error("Process exited with status " + std::to_string(status));
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;
void Client::Close() { impl_->Close(); }

Result<std::unique_ptr<Client>> Client::DialWithPasswd(const std::string& address, const std::string& user,
                                                       const std::string& password, const DialOptions& options) {
  static std::once_flag once;
  // Runs the library's initialization once per process, even when several threads dial at the same
  // time.
  std::call_once(once, [] { ssh_init(); });
  std::string host;
  int port = 22;
  if (!SplitAddress(address, &host, &port)) return Status::Error("ssh: invalid address " + address);
  // From here on the unique_ptr owns the session, so each early return below disconnects and frees
  // it.
  auto impl = std::make_unique<Impl>();
  impl->address = address;
  impl->session = ssh_new();
  ssh_session s = impl->session;
  if (!s) return Status::Error("ssh: cannot make a session");
  // Nothing of the server account's own SSH configuration counts: no config files, no
  // keys, no agent; the one known-hosts file is the administrator's.
  bool no = false;
  // libssh reads this option through a pointer to long, so the 64-bit setting is converted first.
  long timeout = static_cast<long>(options.connect_timeout_s);
  int log_level = SSH_LOG_NOLOG;
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, options.known_hosts_file.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, options.known_hosts_file.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &log_level) != SSH_OK) {
    return SessionError("options", s);
  }
  if (ssh_connect(s) != SSH_OK) return Status::Error("ssh: dial tcp " + address + ": " + ssh_get_error(s));
  const std::string refused = "ssh: handshake failed: host key of " + address + " ";
  // The key exchange in ssh_connect has delivered the host key by now. This check must stay ahead
  // of the password login, or the password would go to a server whose identity is unproven.
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
      return Status::Error(refused + "has changed (known hosts file " + options.known_hosts_file + ")");
    case SSH_KNOWN_HOSTS_OTHER:
      return Status::Error(refused + "is of another type than the one in " + options.known_hosts_file);
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return Status::Error(refused + "is not in the known hosts file " + options.known_hosts_file);
    default:
      return SessionError("handshake failed", s);
  }
  if (ssh_userauth_password(s, nullptr, password.c_str()) != SSH_AUTH_SUCCESS) {
    return Status::Error("ssh: handshake failed: unable to authenticate " + user + " by password");
  }
  // The constructor is private, which rules out make_unique here.
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

RemoteScript Client::Cmd(std::string_view command) {
  RemoteScript r(impl_.get(), RemoteScript::Kind::kCommandLines);
  r.Cmd(command);
  return r;
}

RemoteScript Client::Script(std::string_view script) {
  RemoteScript r(impl_.get(), RemoteScript::Kind::kRawScript);
  r.buffer_.assign(script).push_back('\n');
  return r;
}

// Only the path is kept; the file is opened at each Run, so a missing file shows up there and not
// here.
RemoteScript Client::ScriptFile(std::string path) {
  RemoteScript r(impl_.get(), RemoteScript::Kind::kScriptFile);
  r.path_ = std::move(path);
  return r;
}

RemoteShell Client::Terminal(TerminalConfig config) { return RemoteShell(impl_.get(), true, std::move(config)); }
RemoteShell Client::Shell() { return RemoteShell(impl_.get(), false, {}); }

RemoteScript& RemoteScript::Cmd(std::string_view command) {
  buffer_.append(command).push_back('\n');
  return *this;
}

RemoteScript& RemoteScript::SetStdio(Writer out, Writer err) {
  out_ = std::move(out);
  err_ = std::move(err);
  return *this;
}

Status RemoteScript::RunShell(const std::string& input, std::stop_token stop) {
  if (!client_->session) return Status::Error("ssh: the connection is closed");
  return Exchange(client_->session, nullptr, input, nullptr, out_, err_, std::move(stop));
}

Status RemoteScript::Run(std::stop_token stop) {
  if (!error_.ok()) return error_;
  switch (kind_) {
    case Kind::kRawScript:
      return RunShell(buffer_, stop);
    case Kind::kScriptFile: {
      // Binary mode keeps the script's bytes as they are, line endings included.
      std::ifstream in(path_, std::ios::binary);
      if (!in) return Status::Error("open " + path_ + ": cannot be read");
      std::ostringstream text;
      text << in.rdbuf();
      return RunShell(text.str(), stop);
    }
    case Kind::kCommandLines: {
      if (!client_->session) return Status::Error("ssh: the connection is closed");
      std::istringstream lines(buffer_);
      std::string line;
      while (std::getline(lines, line)) {
        line.push_back('\n');
        // Each line is an exec request on its own channel, so shell state does not carry over:
        // after "cd /tmp" a following "pwd" still reports the login directory. The first failing
        // line ends the run and later lines are not sent.
        if (Status st = Exchange(client_->session, line.c_str(), "", nullptr, out_, err_, stop); !st.ok()) return st;
      }
      return {};
    }
  }
  return Status::Error("Not supported remoteScript type");
}

Result<std::string> RemoteScript::Output(std::stop_token stop) {
  // A writer set by SetStdio would be overwritten by the capture, so the call is refused instead.
  if (out_) return Status::Error("Stdout already set");
  std::string out;
  out_ = [&out](std::string_view b) { out.append(b); };
  Status st = Run(std::move(stop));
  // The writer refers to the local string and must be removed before returning; this also lets
  // Output be called again.
  out_ = nullptr;
  if (!st.ok()) return st;
  return out;
}

RemoteScript::Smart RemoteScript::SmartOutput(std::stop_token stop) {
  if (out_) return {"", Status::Error("Stdout already set")};
  if (err_) return {"", Status::Error("Stderr already set")};
  std::string out, err;
  out_ = [&out](std::string_view b) { out.append(b); };
  err_ = [&err](std::string_view b) { err.append(b); };
  Status st = Run(std::move(stop));
  out_ = err_ = nullptr;
  // On failure the captured stdout is dropped and the caller gets stderr, which usually holds the
  // reason.
  if (!st.ok()) return {std::move(err), st};
  return {std::move(out), {}};
}

RemoteShell& RemoteShell::SetStdio(std::string input, Writer out, Writer err) {
  input_ = std::move(input);
  out_ = std::move(out);
  err_ = std::move(err);
  return *this;
}

Status RemoteShell::Start(std::stop_token stop) {
  if (!client_->session) return Status::Error("ssh: the connection is closed");
  // A null terminal pointer makes Exchange skip the pty request, which is the difference between
  // Shell and Terminal.
  return Exchange(client_->session, nullptr, input_, pty_ ? &config_ : nullptr, out_, err_, std::move(stop));
}

}  // namespace vireon::sshclient
