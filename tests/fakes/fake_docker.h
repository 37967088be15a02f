#pragma once
// A stand-in for the Docker Engine's HTTP API on a Unix socket in a temporary folder: the
// calls the script containers make (ping, networks, images, containers: create, start, wait,
// logs, stop, remove), with the state a test checks afterwards. What a container "runs" is
// the test's function of its command. One thread per connection, all joined at the end.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utils/json.h"

namespace vireon::testing {

class FakeDockerEngine {
 public:
  struct Script {
    int exit_code = 0;
    std::string out;
    std::string err;
    bool runs_until_stopped = false;  // the wait answers only after a stop (status 137)
  };
  using Behaviour = std::function<Script(const json::Json& config)>;

  // The socket goes in folder (an empty folder: TCP on 127.0.0.1 instead); images already
  // present are "local".
  FakeDockerEngine(const std::string& folder, Behaviour behaviour, std::set<std::string> local_images = {});
  ~FakeDockerEngine();
  FakeDockerEngine(const FakeDockerEngine&) = delete;
  FakeDockerEngine& operator=(const FakeDockerEngine&) = delete;

  // "unix://<socket>" or "tcp://127.0.0.1:<port>", for DOCKER_HOST.
  std::string Host() const {
    return socket_.empty() ? "tcp://127.0.0.1:" + std::to_string(port_) : "unix://" + socket_;
  }

  // A network made before this process (its creation is refused as existing).
  void AddNetwork(const std::string& name, const std::string& subnet);

  std::map<std::string, std::string> networks() const;  // name -> subnet
  int network_creations() const;
  std::vector<std::string> pulls() const;               // "name:tag", in order
  std::vector<json::Json> created() const;              // each container's create body, "Name" added
  size_t containers() const;                            // not removed yet
  std::vector<std::string> calls() const;               // "METHOD path" without the version
  std::string version() const;                          // the API version the client used

 private:
  void Serve();
  void Answer(int fd);
  std::pair<int, std::string> Route(const std::string& method, const std::string& path, const std::string& body);

  std::string socket_;
  Behaviour behaviour_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::map<std::string, std::string> networks_;
  int network_creations_ = 0;
  std::set<std::string> images_;
  std::vector<std::string> pulls_;
  struct Container {
    json::Json config;
    Script script;
    bool started = false;
    bool stopped = false;
  };
  std::map<std::string, Container> containers_;
  std::vector<json::Json> created_;
  std::vector<std::string> calls_;
  std::string version_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace vireon::testing
