/*
 * Answers Docker API requests from state held in memory. The constructor opens the listening
 * socket and starts a thread in Serve, which gives each accepted connection a thread of its own.
 * There Answer reads one request, lets Route work out the reply and sends it. Route and the
 * accessors share the recorded state under mu_, and changed_ wakes requests that wait for a
 * container to end. The destructor ends the waits and the accept loop before it joins the threads
 * and closes the descriptors.
 */
#include "fakes/fake_docker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vireon::testing {
namespace {

using json::Json;

// send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL turns a
// client that has hung up into an error return instead of a SIGPIPE that would end the test
// process; the remaining data is then dropped.
void SendAll(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Builds one frame of Docker's log stream: the stream number, three zero bytes, the length as four
// bytes with the highest first, then the text. A text of 300 bytes has the length bytes 0, 0, 1,
// 44. Empty text gives no frame at all.
std::string Frames(int stream, const std::string& text) {
  if (text.empty()) return "";
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  const auto n = static_cast<uint32_t>(text.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + text;
}

// Returns the first value of key as it stands in the query, without percent-decoding, or an empty
// string. For "/images/create?fromImage=a&tag=b" and "tag" it skips the first pair and returns
// "b". The comparison starts at the beginning of a pair, so a key that merely ends in "tag" does
// not match.
std::string Query(const std::string& path, const std::string& key) {
  auto q = path.find('?');
  if (q == std::string::npos) return "";
  std::string rest = path.substr(q + 1);
  for (size_t pos = 0; pos <= rest.size();) {
    size_t amp = rest.find('&', pos);
    std::string kv = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (kv.starts_with(key + "=")) return kv.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

std::string Message(const std::string& m) { return Json{{"message", m}}.dump(); }

}  // namespace

FakeDockerEngine::FakeDockerEngine(const std::string& folder, Behaviour behaviour, std::set<std::string> local_images)
    : socket_(folder.empty() ? "" : folder + "/docker.sock"),
      behaviour_(std::move(behaviour)),
      images_(std::move(local_images)) {
  bool bound = false;
  if (socket_.empty()) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so the system picks a free one; getsockname then reads it back
    // for Host.
    bound = listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
  } else {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    bound = listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (!bound || ::listen(listen_fd_, 16) != 0 || ::pipe(wake_) != 0) {
    throw std::runtime_error("fake docker engine: cannot listen");
  }
  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns.
  thread_ = std::thread([this] { Serve(); });
}

FakeDockerEngine::~FakeDockerEngine() {
  {
    // Setting the flag under the mutex keeps a waiting request from checking it just before the
    // change and then sleeping through the notification.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  // The accept thread is joined first because it appends to connections_; after that the list can
  // no longer grow while it is walked.
  thread_.join();
  for (std::thread& t : connections_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (!socket_.empty()) ::unlink(socket_.c_str());
}

void FakeDockerEngine::AddNetwork(const std::string& name, const std::string& subnet) {
  std::lock_guard lock(mu_);
  networks_[name] = subnet;
}

// The accessors return copies taken under the lock, so a test can inspect them while requests are
// still being served.
std::map<std::string, std::string> FakeDockerEngine::networks() const {
  std::lock_guard lock(mu_);
  return networks_;
}
int FakeDockerEngine::network_creations() const {
  std::lock_guard lock(mu_);
  return network_creations_;
}
std::vector<std::string> FakeDockerEngine::pulls() const {
  std::lock_guard lock(mu_);
  return pulls_;
}
std::vector<Json> FakeDockerEngine::created() const {
  std::lock_guard lock(mu_);
  return created_;
}
size_t FakeDockerEngine::containers() const {
  std::lock_guard lock(mu_);
  return containers_.size();
}
std::vector<std::string> FakeDockerEngine::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::string FakeDockerEngine::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

void FakeDockerEngine::Serve() {
  for (;;) {
    // The poll has no time limit; a byte in the wake pipe is what lets the destructor end this
    // loop.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] {
      Answer(fd);
      ::close(fd);
    });
  }
}

// Handles a single request per connection, and the reply says "Connection: close" to match. A
// client that closes before the end of the headers gets no answer.
void FakeDockerEngine::Answer(int fd) {
  std::string data;
  char buf[4096];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  const std::string first = data.substr(0, data.find("\r\n"));
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  const std::string method = first.substr(0, sp1);
  std::string path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  std::string head = data.substr(0, head_end);
  // Header names may come in any case, so the head is lowered before the search. The 15 skips
  // "content-length:", and stoul skips the space after it. Without that header the length stays 0
  // and no further body is awaited.
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (auto cl = head.find("content-length:"); cl != std::string::npos) length = std::stoul(head.substr(cl + 15));
  // The reads above may already have brought in part of the body, so what follows the blank line
  // is kept and only the remainder is received.
  std::string body = data.substr(head_end + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  auto [status, answer] = Route(method, path, body);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Fake\r\nApi-Version: 1.41\r\n";
  out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(answer.size()) +
         "\r\nConnection: close\r\n\r\n" + answer;
  SendAll(fd, out);
}

// Holds mu_ for the whole request, so requests change the state one at a time. Only the container
// wait gives the lock up while it sleeps, which is why this is a unique_lock.
std::pair<int, std::string> FakeDockerEngine::Route(const std::string& method, const std::string& full,
                                                    const std::string& body) {
  std::unique_lock lock(mu_);
  std::string path = full;
  // "/v1.41/containers/create" gives the version "1.41" and the path "/containers/create"; a path
  // without a version leaves version_ unchanged.
  if (path.starts_with("/v")) {
    auto slash = path.find('/', 1);
    version_ = path.substr(2, slash - 2);
    path = path.substr(slash);
  }
  // Recorded before any check, with the query string, so refused and unknown calls appear in the
  // list too.
  calls_.push_back(method + " " + path);
  const std::string bare = path.substr(0, path.find('?'));
  if (bare == "/_ping") return {200, "OK"};
  if (method == "POST" && bare == "/networks/create") {
    auto req = json::Parse(body);
    if (!req.ok()) return {400, Message("bad body")};
    const std::string name = req->value("Name", "");
    const std::string subnet = (*req)["IPAM"]["Config"][0].value("Subnet", "");
    // The name is checked before the subnet, so creating the same network again answers 409 and
    // not 403. Subnets clash here only when their texts are equal.
    if (networks_.count(name)) return {409, Message("network with name " + name + " already exists")};
    for (const auto& [n, s] : networks_) {
      if (s == subnet) return {403, Message("Pool overlaps with other one on this address space")};
    }
    ++network_creations_;
    networks_[name] = subnet;
    return {201, Json{{"Id", name}}.dump()};
  }
  if (method == "GET" && bare.starts_with("/images/") && bare.ends_with("/json")) {
    // Cuts off "/images/" (8) and "/json" (5), then restores an encoded colon:
    // "/images/python%3A3/json" becomes "python:3", the form in which images_ holds names.
    std::string image = bare.substr(8, bare.size() - 8 - 5);
    if (auto pct = image.find("%3A"); pct != std::string::npos) image.replace(pct, 3, ":");
    return images_.count(image) ? std::pair{200, std::string("{}")} : std::pair{404, Message("No such image: " + image)};
  }
  if (method == "POST" && bare == "/images/create") {
    const std::string image = Query(path, "fromImage") + ":" + Query(path, "tag");
    pulls_.push_back(image);
    // A pulled image counts as local from now on, so a later inspection finds it.
    images_.insert(image);
    return {200, "{\"status\":\"Pulling\"}\n{\"status\":\"Downloaded newer image for " + image + "\"}\n"};
  }
  if (bare.starts_with("/containers/")) {
    const std::string rest = bare.substr(12);
    if (method == "POST" && rest == "create") {
      const std::string name = Query(path, "name");
      if (containers_.count(name)) return {409, Message("Conflict. The container name \"/" + name + "\" is already in use")};
      auto req = json::Parse(body);
      if (!req.ok()) return {400, Message("bad body")};
      Json config = *req;
      config["Name"] = name;
      created_.push_back(config);
      // The behaviour runs at creation with mu_ held, so it must not call this object's accessors,
      // which would lock the same mutex again. The container's name also serves as its id.
      containers_[name] = Container{config, behaviour_(config)};
      return {201, Json{{"Id", name}}.dump()};
    }
    const std::string name = rest.substr(0, rest.find('/'));
    const std::string action = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
    auto it = containers_.find(name);
    if (it == containers_.end()) return {404, Message("No such container: " + name)};
    if (method == "POST" && action == "start") {
      it->second.started = true;
      return {204, ""};
    }
    if (method == "POST" && action == "wait") {
      // Sleeping releases mu_, so a stop or delete on another connection can get through. The
      // container is looked up anew after each wake-up because a delete may have erased it and
      // left the iterator above invalid.
      changed_.wait(lock, [&] {
        auto c = containers_.find(name);
        return closing_ || c == containers_.end() || !c->second.script.runs_until_stopped || c->second.stopped;
      });
      auto c = containers_.find(name);
      const int code = c == containers_.end() || c->second.script.runs_until_stopped ? 137 : c->second.script.exit_code;
      return {200, Json{{"StatusCode", code}}.dump()};
    }
    if (method == "GET" && action == "logs") {
      // All standard output comes before all error output; the order in which they were written is
      // not modelled.
      return {200, Frames(1, it->second.script.out) + Frames(2, it->second.script.err)};
    }
    if (method == "POST" && action == "stop") {
      it->second.stopped = true;
      changed_.notify_all();
      return {204, ""};
    }
    if (method == "DELETE" && action.empty()) {
      // Waiting requests are woken so that they see the container gone and answer 137. Its entry
      // in created_ remains for the test to check.
      containers_.erase(it);
      changed_.notify_all();
      return {204, ""};
    }
  }
  return {404, Message("page not found")};
}

}  // namespace vireon::testing
