/*
 * Starts a headless Chromium as a child process, reads its DevTools address from a file in a
 * temporary profile and then exchanges JSON messages with it over a websocket. Launch fills an
 * Impl step by step, so the Impl destructor can undo a launch that stopped at any point. Network
 * operations go through Await, which runs a private io_context on the calling thread up to one
 * absolute deadline. Call and WaitEvent share the socket and a queue of events with no lock, so a
 * Browser serves one caller at a time.
 */
#include "pkg/cdp/cdp.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; Launch passes it on so that the child inherits the
// environment.
extern char** environ;

namespace vireon::pkg::cdp {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

struct Browser::Impl {
  // Above 0 only while there is a child to kill and reap.
  pid_t pid = -1;
  std::string profile;
  Clock::time_point deadline;
  asio::io_context ioc;
  // Built on ioc, so it must be declared after it and is destroyed before it.
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  // Set once TCP is connected, before the websocket handshake, so a failed handshake still closes
  // the socket.
  bool open = false;
  int64_t next_id = 0;
  std::deque<json::Json> events;

  // The order matters: the process is killed and reaped before its profile is removed. The
  // negative pid addresses the whole group, which Launch created with the child as its leader.
  ~Impl() {
    if (open) {
      error_code ec;
      ws.next_layer().close(ec);
    }
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      // A signal may interrupt the wait; without the retry the child could stay a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (!profile.empty()) {
      // The overload with an error code is used because a destructor must not throw.
      std::error_code ec;
      std::filesystem::remove_all(profile, ec);
    }
  }

  Status TimedOut(const std::string& what) const {
    return Status::Error("browser: " + what + ": the time limit passed");
  }

  // Runs one asynchronous operation until it completes or the deadline passes.
  template <class Start>
  Status Await(const std::string& what, Start start) {
    // The handler refers to these two locals, so it must have run before Await returns, on the
    // timeout path too.
    bool done = false;
    error_code result;
    // An io_context that ran out of work stays stopped, and would run nothing for the next
    // operation without this.
    ioc.restart();
    start([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // Returns early once the operation is complete, since no other work is queued.
    ioc.run_until(deadline);
    if (!done) {
      error_code ignored;
      // Cancelling makes the pending operation finish with an error; the second run then delivers
      // its handler while done, result and the caller's buffers still exist.
      ws.next_layer().cancel(ignored);
      ioc.restart();
      ioc.run();
      return TimedOut(what);
    }
    if (result) return Status::Error("browser: " + what + ": " + result.message());
    return {};
  }

  Result<json::Json> ReadMessage() {
    boost::beast::flat_buffer buffer;
    if (Status st = Await("read", [&](auto h) { ws.async_read(buffer, h); }); !st.ok()) return st;
    // A flat_buffer keeps the message in one contiguous block, so it can be viewed as text without
    // a copy.
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto parsed = json::Parse(text, 512);
    if (!parsed.ok()) return Status::Error("browser: unreadable message: " + parsed.status().message());
    return std::move(*parsed);
  }
};

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Browser::~Browser() = default;
int Browser::pid() const { return impl_->pid; }
const std::string& Browser::profile() const { return impl_->profile; }

Result<std::unique_ptr<Browser>> Browser::Launch(const std::string& executable,
                                                 Clock::time_point deadline) {
  auto impl = std::make_unique<Impl>();
  impl->deadline = deadline;
  std::error_code fs_error;
  std::string pattern = (std::filesystem::temp_directory_path(fs_error) /
                         ("vireon-chromium-" + std::to_string(::getpid()) + "-XXXXXX"))
                            .string();
  if (fs_error) pattern = "/tmp/vireon-chromium-" + std::to_string(::getpid()) + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (!::mkdtemp(dir.data())) {
    return Status::Error("browser: cannot make a profile folder: " + std::string(std::strerror(errno)));
  }
  // From here on each early return removes the folder through ~Impl.
  impl->profile = dir.data();

  std::vector<std::string> args = {executable,
                                   "--headless",
                                   "--user-data-dir=" + impl->profile,
                                   "--remote-debugging-port=0",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--hide-scrollbars",
                                   "--mute-audio"};
  // The browser's sandbox cannot start as root.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  std::vector<char*> argv;
  // argv points into the strings of args, which must not change until the spawn is done.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Keeps the child from inheriting this process's other open descriptors.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit the signals blocked in the calling thread.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, killed as a whole
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, executable.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return Status::Error("browser: cannot start " + executable + ": " + std::strerror(rc));
  impl->pid = pid;

  // The browser writes its DevTools port and path into the profile once it listens.
  const std::string port_file = impl->profile + "/DevToolsActivePort";
  int port = 0;
  std::string path;
  for (;;) {
    std::ifstream in(port_file);
    // Until both port and path can be read, the file is opened afresh on the next turn.
    if (in >> port >> path && port > 0 && !path.empty()) break;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is already reaped, so its pid may be reused and the destructor must not signal
      // it.
      impl->pid = -1;
      // Death by a signal is shown as in a shell: signal 9 gives 128 + 9 = 137.
      return Status::Error("browser: " + executable + " ended before it listened (status " +
                           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")");
    }
    if (Clock::now() >= deadline) return impl->TimedOut("start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  if (Status st = impl->Await("connect", [&](auto h) { impl->ws.next_layer().async_connect(endpoint, h); });
      !st.ok()) {
    return st;
  }
  impl->open = true;
  // 512 << 20 is 536,870,912 bytes; a larger message makes the read fail.
  impl->ws.read_message_max(512u << 20);  // whole-page pictures arrive in one message
  if (Status st = impl->Await("handshake", [&](auto h) {
        impl->ws.async_handshake("127.0.0.1:" + std::to_string(port), path, h);
      });
      !st.ok()) {
    return st;
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Browser>(new Browser(std::move(impl)));
}

// Writes the command, then reads until the reply with the same id arrives. Events that come in
// between are queued for WaitEvent, so none is lost while a reply is awaited.
Result<json::Json> Browser::Call(const std::string& method, json::Json params,
                                 const std::string& session) {
  Impl& m = *impl_;
  const int64_t id = ++m.next_id;
  json::Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  // asio::buffer only refers to this string, which therefore has to live until the write has
  // ended.
  const std::string text = json::Dump(message);
  if (Status st = m.Await(method, [&](auto h) { m.ws.async_write(asio::buffer(text), h); }); !st.ok()) {
    return st;
  }
  for (;;) {
    auto got = m.ReadMessage();
    if (!got.ok()) return got.status();
    auto found = got->find("id");
    if (found == got->end()) {
      m.events.push_back(std::move(*got));
      continue;
    }
    // A reply to some other id is dropped. The type is checked first because get would throw on an
    // id that is not a number.
    if (!found->is_number_integer() || found->get<int64_t>() != id) continue;
    if (auto error = got->find("error"); error != got->end()) {
      std::string text = error->is_object() && error->contains("message") && (*error)["message"].is_string()
                             ? (*error)["message"].get<std::string>()
                             : json::Dump(*error);
      return Status::Error(method + ": " + text);
    }
    auto result = got->find("result");
    return result == got->end() ? json::Json::object() : std::move(*result);
  }
}

// Looks through the queue from the oldest event, then reads new messages. A match is taken out, so
// each event is returned once; other events stay queued and replies are dropped.
Result<json::Json> Browser::WaitEvent(const std::string& method, const std::string& session) {
  Impl& m = *impl_;
  auto matches = [&](const json::Json& e) {
    auto name = e.find("method");
    auto sid = e.find("sessionId");
    // An empty session accepts the event from any session.
    return name != e.end() && *name == method &&
           (session.empty() || (sid != e.end() && *sid == session));
  };
  for (auto it = m.events.begin(); it != m.events.end(); ++it) {
    if (matches(*it)) {
      json::Json e = std::move(*it);
      m.events.erase(it);
      return e;
    }
  }
  for (;;) {
    auto got = m.ReadMessage();
    if (!got.ok()) return got.status();
    if (matches(*got)) return std::move(*got);
    if (!got->contains("id")) m.events.push_back(std::move(*got));
  }
}

// Call it before the command that triggers an event, or WaitEvent may return an older one of the
// same name. Events not yet read from the socket are unaffected.
void Browser::ClearEvents() { impl_->events.clear(); }

}  // namespace vireon::pkg::cdp
