/*
 * Runs one script container against the Docker Engine over its HTTP API with libcurl. RunContainer
 * finds the engine's address, agrees on an API version, sees to the user's network and the image,
 * then creates and starts the container, waits for its end and reads its logs, each step relying
 * on the one before. Requests go through Client::Do, and Expect turns an unwelcome status into an
 * error. The sets of known networks and images are shared by the whole process, each behind its
 * own mutex, so later runs skip those requests.
 */
#include "pkg/docker/docker.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "utils/json.h"
#include "utils/logger.h"

namespace vireon::docker {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

// The newest API version this client speaks; an older engine's wins.
constexpr int kClientMajor = 1, kClientMinor = 43;

// Where the engine listens. With a socket set, libcurl connects to that path and the host in base
// serves just to form a valid URL.
struct Endpoint {
  std::string socket;  // "" for TCP
  std::string base;    // "http://host:port" (a placeholder host on the socket)
};

Result<Endpoint> EndpointOf(const char* docker_host) {
  std::string host = docker_host && *docker_host ? docker_host : "unix:///var/run/docker.sock";
  if (host.starts_with("unix://")) return Endpoint{host.substr(7), "http://docker"};
  if (host.starts_with("tcp://")) return Endpoint{"", "http://" + host.substr(6)};
  return Status::Error("unsupported DOCKER_HOST " + host);
}

// status stays 0 unless a transfer ran to its end. api_version is filled by Header while the
// headers arrive and stays empty when the engine sends none.
struct Response {
  long status = 0;
  std::string body;
  std::string api_version;
};

// libcurl's body callback. It runs once per received chunk, so it appends; returning a count other
// than size * n would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl's header callback, run once per header line. Header names are case-insensitive, so the
// name is compared in lower case: "Api-Version: 1.41\r\n" stores "1.41". Other lines are passed
// over but still reported as consumed.
size_t Header(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "api-version:";
  if (line.size() > kName.size()) {
    std::string head(line.substr(0, kName.size()));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head == kName) {
      std::string v(line.substr(kName.size()));
      v.erase(0, v.find_first_not_of(" \t"));
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
      static_cast<Response*>(out)->api_version = v;
    }
  }
  return size * n;
}

// The engine's address and the agreed version prefix. Negotiate has to come before the versioned
// requests; until then version_ holds its default. Each Do makes and frees its own curl handles,
// so calls share no transfer state.
class Client {
 public:
  explicit Client(Endpoint e) : endpoint_(std::move(e)) {
    // libcurl's global initialisation must finish before other use of the library; the once flag
    // makes concurrent first clients wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  // Agrees on the API version with the engine.
  Status Negotiate() {
    // Sent without a version prefix, since none is agreed yet.
    auto r = Do("GET", "/_ping", "", false);
    if (!r.ok()) return r.status();
    int major = kClientMajor, minor = kClientMinor;
    if (!r->api_version.empty() && std::sscanf(r->api_version.c_str(), "%d.%d", &major, &minor) == 2) {
      // The lower version wins: an engine at 1.41 is spoken to as 1.41, one at 1.47 or 2.0 as
      // 1.43.
      if (major > kClientMajor || (major == kClientMajor && minor > kClientMinor)) {
        major = kClientMajor;
        minor = kClientMinor;
      }
    }
    version_ = "/v" + std::to_string(major) + "." + std::to_string(minor);
    return {};
  }

  // A request; the stop and deadline end it early ("context canceled", "context deadline
  // exceeded") when given.
  Result<Response> Do(const std::string& method, const std::string& path, const std::string& body,
                      bool versioned = true, std::stop_token stop = {},
                      Clock::time_point deadline = Clock::time_point::max()) {
    // The transfer runs on a multi handle so that the loop below can watch the stop and the
    // deadline between steps. Once the handles exist, the loop leaves with a break and a message
    // in ended, so that the clean-up at the bottom runs on every path.
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!easy || !multi) {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
      return Status::Error("curl init failed");
    }
    Response resp;
    const std::string url = endpoint_.base + (versioned ? version_ : "") + path;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (!endpoint_.socket.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, endpoint_.socket.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CUSTOMREQUEST changes just the verb, so a POST with an empty body sets the post fields as
    // well and goes out with a length of 0.
    if (method == "POST" || !body.empty()) {
      // libcurl keeps this pointer without copying the text; body outlives the transfer because
      // the transfer ends inside this call.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    // The data pointers must match the casts in the callbacks: Collect expects the body string,
    // Header the whole Response.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &resp);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with many
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_multi_add_handle(multi, easy);

    Status ended;
    {
      // Wakes a waiting poll as soon as the stop is requested. The inner scope ends before
      // curl_multi_cleanup: the callback's destructor waits for a call in progress, so no wakeup
      // reaches a freed handle.
      std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
      for (int running = 1; running;) {
        curl_multi_perform(multi, &running);
        // Checked before the stop and the deadline, so an answer that is already complete is kept.
        if (!running) break;
        if (stop.stop_requested()) {
          ended = Status::Error("context canceled");
          break;
        }
        if (Clock::now() >= deadline) {
          ended = Status::Error("context deadline exceeded");
          break;
        }
        int64_t wait_ms = 1000;
        if (deadline != Clock::time_point::max()) {
          // Waits at most 1 s per round: with 250 ms left it waits 250, and a deadline just passed
          // gives 0, after which the next round reports it. Rounding up turns 0.4 ms into 1 and
          // avoids spinning on waits of 0.
          wait_ms = std::clamp<int64_t>(
              std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0, 1000);
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
      }
    }
    CURLcode code = CURLE_OK;
    if (ended.ok()) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
    }
    // The easy handle has to leave the multi handle before either is freed, and the header list
    // goes last because the easy handle refers to it.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    if (!ended.ok()) return ended;
    if (code != CURLE_OK) {
      return Status::Error("Cannot connect to the Docker daemon at " +
                           (endpoint_.socket.empty() ? endpoint_.base : "unix://" + endpoint_.socket) + ": " +
                           curl_easy_strerror(code));
    }
    return resp;
  }

  // Names the engine in the process-wide sets: the socket path, or the base URL over TCP.
  const std::string& key() const { return endpoint_.socket.empty() ? endpoint_.base : endpoint_.socket; }

 private:
  Endpoint endpoint_;
  std::string version_ = "/v1.43";
};

// The engine's message of a refused request.
Status EngineError(const Response& r) {
  // Takes the "message" of a JSON answer, else the raw body, else the number, as in "status 500".
  auto body = json::Parse(r.body);
  std::string message = body.ok() && body->is_object() ? body->value("message", "") : "";
  if (message.empty()) message = r.body.empty() ? "status " + std::to_string(r.status) : r.body;
  return Status::Error("Error response from daemon: " + message);
}

// Lets a transport error through unchanged, so "context canceled" and "context deadline exceeded"
// reach the caller as Do wrote them; a status outside the list becomes the engine's message.
Result<Response> Expect(Result<Response> r, std::initializer_list<long> ok) {
  if (!r.ok()) return r;
  if (std::find(ok.begin(), ok.end(), r->status) == ok.end()) return EngineError(*r);
  return r;
}

// Percent-encodes a value so that it stays one path segment or query value: "a/b:1" becomes
// "a%2Fb%3A1".
std::string Escape(std::string_view s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// What this process made or found, per engine.
std::mutex networks_mu, images_mu;
// Keys are the engine's key, a newline and the name, so the same name on two engines counts as
// two. Entries are added after success and stay for the life of the process.
std::set<std::string> networks, images;

// The lock is held during the requests, so two first runs of one user do not both try to create
// the network.
Status EnsureNetwork(Client& c, const ContainerSpec& spec) {
  std::lock_guard lock(networks_mu);
  const std::string key = c.key() + "\n" + spec.network;
  if (networks.count(key)) return {};
  Status last;
  for (uint32_t attempt = 0; attempt < 8; ++attempt) {
    auto subnet = UserSubnet(spec.subnet_range, spec.network, attempt);
    if (!subnet.ok()) return subnet.status();
    Json body = {{"Name", spec.network},
                 {"CheckDuplicate", true},
                 {"IPAM", {{"Driver", "default"}, {"Config", Json::array({{{"Subnet", *subnet}}})}}}};
    auto r = Expect(c.Do("POST", "/networks/create", body.dump()), {200, 201});
    if (r.ok()) break;
    last = r.status();
    // The network is there from an earlier process or another client: it is used as it stands and
    // counts as success.
    if (last.message().find("network with name " + spec.network + " already exists") != std::string::npos) break;
    // Another network holds that /24: the next one.
    if (last.message().find("overlaps") == std::string::npos) return last;
    if (attempt == 7) return last;
  }
  networks.insert(key);
  return {};
}

// The lock is held through the pull, so runs that need the same image wait for one pull; runs with
// other images wait too.
Status EnsureImage(Client& c, const std::string& image) {
  std::lock_guard lock(images_mu);
  const std::string key = c.key() + "\n" + image;
  if (images.count(key)) return {};
  auto local = c.Do("GET", "/images/" + Escape(image) + "/json", "");
  if (!local.ok()) return local.status();
  if (local->status != 200) {
    if (local->status != 404) return EngineError(*local);
    std::string name = image, tag = "latest";
    // A colon with a slash after it belongs to a registry's port: "host:5000/app" keeps the tag
    // "latest", while "app:1.2" splits into "app" and "1.2".
    if (auto colon = image.rfind(':'); colon != std::string::npos && image.find('/', colon) == std::string::npos) {
      name = image.substr(0, colon);
      tag = image.substr(colon + 1);
    }
    auto pulled = Expect(c.Do("POST", "/images/create?fromImage=" + Escape(name) + "&tag=" + Escape(tag), ""), {200});
    if (!pulled.ok()) return pulled.status();
    log::Warn("ImagePull ", image);
    // The progress stream carries a failure as a line with "error".
    size_t start = 0;
    // The stream is one JSON object per line under a status of 200, so a failed pull shows up just
    // here. Lines that do not parse are passed over, and a last line without a newline is still
    // read.
    while (start < pulled->body.size()) {
      size_t end = pulled->body.find('\n', start);
      if (end == std::string::npos) end = pulled->body.size();
      auto line = json::Parse(pulled->body.substr(start, end - start));
      if (line.ok() && line->is_object() && line->contains("error")) {
        return Status::Error(line->value("error", "image pull failed"));
      }
      start = end + 1;
    }
  }
  images.insert(key);
  return {};
}

// The log stream of a container without a terminal: frames of 8-byte headers (stream, 3
// bytes 0, big-endian length) before each piece.
void Demultiplex(const std::string& raw, ContainerEnd* end) {
  // The header bytes 1 0 0 0 0 0 0 5 followed by "hello" add five bytes to out; stream 2 goes to
  // err. A last piece shorter than its length is taken as far as it goes, and fewer than 8
  // left-over bytes are dropped.
  size_t pos = 0;
  while (pos + 8 <= raw.size()) {
    const auto stream = static_cast<unsigned char>(raw[pos]);
    // Each byte goes through uint8_t first: a plain char may be signed, and a byte of 0x80 or more
    // would then spread ones over the upper bits.
    const uint32_t len = (uint32_t(uint8_t(raw[pos + 4])) << 24) | (uint32_t(uint8_t(raw[pos + 5])) << 16) |
                         (uint32_t(uint8_t(raw[pos + 6])) << 8) | uint32_t(uint8_t(raw[pos + 7]));
    pos += 8;
    std::string piece = raw.substr(pos, len);
    pos += len;
    (stream == 2 ? end->err : end->out) += piece;
  }
}

}  // namespace

Result<std::string> UserSubnet(std::string_view range, std::string_view user, uint32_t attempt) {
  const std::string text(range);
  const auto slash = text.find('/');
  in_addr addr{};
  // No slash means a single address, /32. Text that is no number reads as 0, which the range check
  // below refuses.
  int prefix = slash == std::string::npos ? 32 : std::atoi(text.c_str() + slash + 1);
  if (::inet_pton(AF_INET, text.substr(0, slash).c_str(), &addr) != 1 || prefix < 8 || prefix > 32) {
    return Status::Error("invalid DockerSubnet " + text);
  }
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  uint32_t network = ntohl(addr.s_addr) & mask;
  int out_prefix = prefix;
  if (prefix < 24) {
    uint32_t hash = 2166136261u;  // FNV-1a: the same user, the same first choice
    for (unsigned char ch : user) hash = (hash ^ ch) * 16777619u;
    // A /16 leaves 24 - 16 = 8 bits, so count is 256, and the hash plus the attempt picks the
    // third octet. The next attempt moves on by one and wraps at count.
    const uint32_t count = uint32_t{1} << (24 - prefix);
    network |= ((hash + attempt) % count) << 8;
    out_prefix = 24;
  }
  in_addr out{htonl(network)};
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &out, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(out_prefix);
}

// The stop and the deadline cover the wait and the log request; the set-up requests run without
// them. A script's non-zero exit code is no error here but comes back in the result.
Result<ContainerEnd> RunContainer(const ContainerSpec& spec, std::stop_token stop, Clock::time_point deadline) {
  auto endpoint = EndpointOf(std::getenv("DOCKER_HOST"));
  if (!endpoint.ok()) return endpoint.status();
  Client c(std::move(*endpoint));
  if (Status st = c.Negotiate(); !st.ok()) return st;
  if (Status st = EnsureNetwork(c, spec); !st.ok()) return st;
  if (Status st = EnsureImage(c, spec.image); !st.ok()) return st;

  Json mounts = Json::array();
  for (const Mount& m : spec.mounts) {
    mounts.push_back({{"Type", "bind"}, {"Source", m.source}, {"Target", m.target}, {"ReadOnly", true}});
  }
  // Without a terminal the logs come in the frames Demultiplex reads. Equal Memory and MemorySwap
  // leave no swap. CpuQuota counts microseconds per CpuPeriod: 0.3 cpus gives 30000 of each
  // 100000.
  Json config = {{"Image", spec.image},
                 {"Tty", false},
                 {"HostConfig",
                  {{"RestartPolicy", {{"Name", "no"}}},
                   {"Mounts", mounts},
                   {"Memory", spec.memory},
                   {"MemorySwap", spec.memory},
                   {"CpuPeriod", 100000},
                   {"CpuQuota", static_cast<int64_t>(spec.cpus * 100000)}}},
                 {"NetworkingConfig", {{"EndpointsConfig", {{"orchestration", {{"NetworkID", spec.network}}}}}}}};
  if (!spec.cmd.empty()) config["Cmd"] = spec.cmd;
  const std::string name = Escape(spec.name);
  auto created = Expect(c.Do("POST", "/containers/create?name=" + name, config.dump()), {200, 201});
  if (!created.ok()) return created.status();
  // From here on the container goes, however the run ends (the stop does not hold this back).
  struct Remover {
    // References to c, name and spec.name: all were set up before the remover and are destroyed
    // after it.
    Client& c;
    const std::string& name;
    const std::string& shown;
    ~Remover() {
      // The container gets one second to end by itself. 304 (not running) and 404 (gone) are as
      // good as 204 here.
      auto stopped = Expect(c.Do("POST", "/containers/" + name + "/stop?t=1", ""), {204, 304, 404});
      // Sent even when the stop failed: force removes a running container, and v takes its
      // anonymous volumes along.
      auto removed = Expect(c.Do("DELETE", "/containers/" + name + "?force=1&v=1", ""), {204, 404});
      Status result = !stopped.ok() ? stopped.status() : removed.status();
      if (!stopped.ok()) log::Error("Unable to stop container ", shown, ": ", stopped.status().message());
      if (!removed.ok()) log::Error("Unable to remove container: ", removed.status().message());
      log::Warn("stop and remove container:", shown, " result:", result.ok() ? "<nil>" : result.message());
    }
  } remover{c, name, spec.name};
  auto started = Expect(c.Do("POST", "/containers/" + name + "/start", ""), {204, 304});
  if (!started.ok()) return started.status();

  // The engine holds this request open until the container ends, so it is the one that the stop
  // and the deadline usually cut short.
  auto waited = c.Do("POST", "/containers/" + name + "/wait?condition=not-running", "", true, stop, deadline);
  if (!waited.ok()) {
    // Do reports both cases by text alone, so these strings must stay in step with the ones it
    // sets.
    const std::string m = waited.status().message();
    if (m == "context deadline exceeded") log::Warn("container:", spec.name, " is deadline, result:", m);
    if (m == "context canceled") log::Warn("container:", spec.name, " is canceled, result:", m);
    return waited.status();
  }
  if (waited->status != 200) return EngineError(*waited);
  ContainerEnd end;
  auto answer = json::Parse(waited->body);
  if (answer.ok() && answer->is_object()) {
    end.exit_code = answer->value("StatusCode", int64_t{0});
    // The engine can answer 200 and still name a fault of the wait itself; that fails the run in
    // place of an exit code.
    if (answer->contains("Error") && (*answer)["Error"].is_object()) {
      std::string message = (*answer)["Error"].value("Message", "");
      if (!message.empty()) return Status::Error(message);
    }
  }
  // Read after the container has ended, so the output is complete, and before the remover deletes
  // the container and its logs with it.
  auto logs = Expect(c.Do("GET", "/containers/" + name + "/logs?stdout=1&stderr=1", "", true, stop, deadline), {200});
  if (!logs.ok()) return logs.status();
  Demultiplex(logs->body, &end);
  return end;
}

}  // namespace vireon::docker
