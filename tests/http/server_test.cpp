/*
 * Runs the HTTP server on a loopback port and calls it over real connections, with HttpClient or
 * with raw sockets where the splitting or order of the bytes matters. ServerTest registers its
 * routes and a filter before Listen and Start, then checks answers, limits and ordering.
 * BlockingServerTest starts with one thread and handlers that occupy it until the test lets go, to
 * see when the server adds a thread. The last two tests use Router and Request without a server.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "testing/http_client.h"

namespace vireon::http {
namespace {

using testing::HttpClient;
using testing::HttpReply;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.threads = 2;
    // Small enough that the 2048-byte post of the limit test exceeds it.
    opts.body_limit = 1024;
    server_ = std::make_unique<Server>(opts);
    Namespace v1(server_->router(), "/v1");
    auto wf = v1.Sub("/workflow");
    ASSERT_TRUE(wf.Post("/create", [](Context& c) { c.Write(200, "text/plain", "created:" + c.request.body); }).ok());
    ASSERT_TRUE(wf.Get("/get/:id", [](Context& c) {
      c.Write(200, "text/plain", "id=" + c.request.params["id"] + " q=" + c.request.QueryValue("q"));
    }).ok());
    ASSERT_TRUE(wf.Get("/echo", [](Context& c) {  // a header built from request text, unchecked
      c.response.SetHeader("X-Echo", c.request.QueryValue("v"));
      c.Write(200, "text/plain", "echoed");
    }).ok());
    // Registered after /get/:id, so when the literal route wins, it is not because it came first.
    ASSERT_TRUE(wf.Get("/get/latest", [](Context& c) { c.Write(200, "text/plain", "latest"); }).ok());
    ASSERT_TRUE(wf.Get("/boom", [](Context&) -> void { throw std::runtime_error("unexpected"); }).ok());
    ASSERT_TRUE(wf.Get("/big", [](Context& c) { c.Write(200, "text/plain", std::string(8 << 20, 'b')); }).ok());
    ASSERT_TRUE(wf.Get("/now", [](Context& c) {  // deferred and finished before the handler returns
      auto done = c.Defer();
      c.Write(200, "text/plain", "now");
      done->Finish();
    }).ok());
    // The handler returns while the thread may still be writing, so the context it refers to has
    // to live until Finish. The thread holds its own copy of done, and Write must come before
    // Finish.
    ASSERT_TRUE(wf.Get("/wait", [](Context& c) {
      auto done = c.Defer();
      std::thread([&c, done] {
        c.Write(200, "text/plain", "waited");
        done->Finish();
      }).detach();
    }).ok());
    // Returning false passes the request on to the routes; true ends it here. Paths without "/v1"
    // therefore never reach the router.
    server_->AddFilter([](Context& c) {
      if (c.request.path.find("/v1") != std::string::npos) return false;
      c.Write(200, "text/html", "static " + c.request.path);
      return true;
    });
    // Port 0 lets the system pick a free port, which Base() reads back.
    ASSERT_TRUE(server_->Listen(0, "127.0.0.1").ok());
    server_->Start();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  std::unique_ptr<Server> server_;
};

// The cases run in order on one client, so a good request after an error shows that the connection
// survived it. The bad paths outside /v1 expect 400 and not the filter's "static" answer, so the
// path check comes before the filters. In the echoed header value a tab passes, while CR LF turns
// the answer into a 500.
TEST_F(ServerTest, RoutesFiltersAndErrors) {
  HttpClient c(Base());
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    long status;
    const char* reply;
  } cases[] = {
      {"POST", "/v1/workflow/create", "{}", 200, "created:{}"},
      {"GET", "/v1/workflow/create", "", 404, "404 page not found"},  // only POST has it
      {"GET", "/v1/workflow/get/42?q=a%20b", "", 200, "id=42 q=a b"},
      {"GET", "/v1/workflow/get/latest", "", 200, "latest"},         // literal beats parameter
      {"GET", "/v1/workflow/get/", "", 404, "404 page not found"},   // a parameter is not empty
      {"GET", "/v1/workflow/get/1/2", "", 404, "404 page not found"},
      {"GET", "/v1/workflow/boom", "", 500, "500 internal server error"},
      {"GET", "/v1/workflow/get/7", "", 200, "id=7 q="},             // still serving after a 500
      {"GET", "/index.html", "", 200, "static /index.html"},
      {"GET", "/v1/workflow/wait", "", 200, "waited"},
      {"GET", "/v1/workflow/now", "", 200, "now"},
      {"GET", "/v1/workflow/get/8", "", 200, "id=8 q="},
      {"GET", "/v1/workflow/get/a%00b", "", 400, "invalid URL path"},  // control characters
      {"GET", "/x%0d%0aSet-Cookie:%20a=b", "", 400, "invalid URL path"},
      {"GET", "/x%7f", "", 400, "invalid URL path"},
      {"GET", "/v1/workflow/echo?v=a%09b", "", 200, "echoed"},
      {"GET", "/v1/workflow/echo?v=a%0d%0aSet-Cookie:%20a=b", "", 500, "500 internal server error"},
      {"GET", "/v1/workflow/get/10", "", 200, "id=10 q="},
  };
  for (const auto& k : cases) {
    HttpReply r = c.Call(k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(r.body, k.reply) << k.method << " " << k.path;
  }
  // More than a socket's send buffer takes: the worker's write stops and the strand goes on.
  HttpReply big = c.Call("GET", "/v1/workflow/big");
  // 8 << 20 is 8,388,608 bytes.
  EXPECT_EQ(big.body.size(), 8u << 20);
  EXPECT_EQ(c.Call("GET", "/v1/workflow/get/9").body, "id=9 q=");
  EXPECT_EQ(c.connections_opened(), 1) << "keep-alive reuses one connection";
}

// The connection feeds the parser itself: a request that arrives in pieces, a chunked body and
// a connection ended halfway are read as before.
TEST_F(ServerTest, RequestsInPiecesAreRead) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // After five seconds without data recv fails, which ends the read loop instead of hanging the
  // test.
  timeval guard{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  // Sends each small piece at once; otherwise the system could hold pieces back and merge them.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Searches all the bytes so far, so an end text split over two reads is found. It also returns
  // on a close, an error or the timeout, then with whatever has arrived; the caller must check the
  // content.
  auto recv_until = [fd](std::string_view end) {
    std::string got;
    char buf[4096];
    for (ssize_t n; got.find(end) == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  // The cuts fall inside the path, inside a header name and inside the body, whose 5 bytes come as
  // "ab" and "cde".
  const char* pieces[] = {"POST /v1/workflow/cre", "ate HTTP/1.1\r\nHost: x\r\nContent-Le", "ngth: 5\r\n\r\n",
                          "ab", "cde"};
  for (const char* p : pieces) ASSERT_GT(::send(fd, p, std::strlen(p), 0), 0);
  EXPECT_NE(recv_until("created:abcde").find("created:abcde"), std::string::npos);
  // Sent on the same connection: chunks of 3 and 2 bytes, then the zero chunk that ends the body,
  // which the handler sees as "xyz12".
  std::string chunked =
      "POST /v1/workflow/create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nxyz\r\n2\r\n12\r\n0\r\n\r\n";
  ASSERT_GT(::send(fd, chunked.data(), chunked.size(), 0), 0);
  EXPECT_NE(recv_until("created:xyz12").find("created:xyz12"), std::string::npos);
  // Stops in the middle of a header name. Closing just the sending side tells the server that no
  // more will come, while the test can still receive an answer if there is one.
  const std::string cut = "GET /v1/workflow/get/1 HTTP/1.1\r\nHo";
  ASSERT_GT(::send(fd, cut.data(), cut.size(), 0), 0);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(recv_until("\r\n\r\n"), "") << "a request cut short is not answered";
  ::close(fd);
  HttpClient after(Base());
  EXPECT_EQ(after.Call("GET", "/v1/workflow/get/2").body, "id=2 q=");
}

// Beast's own limit for one header value (65,533 bytes) is below the header limit: a longer
// value is answered, and the server goes on.
TEST_F(ServerTest, AHeaderValueTooLongForTheParserIs431) {
  // The first two sizes lie on either side of the limit. Each size gets its own client, so a
  // connection closed after a 431 cannot affect the next case.
  struct Case {
    std::size_t size;
    long status;
  } cases[] = {{65533, 200}, {65534, 431}, {200000, 431}, {10, 200}};
  for (const auto& k : cases) {
    HttpClient c(Base());
    HttpReply r = c.Call("GET", "/v1/workflow/get/1", "", {"X-Big: " + std::string(k.size, 'v')});
    EXPECT_EQ(r.status, k.status) << k.size;
  }
  HttpClient after(Base());
  EXPECT_EQ(after.Call("GET", "/v1/workflow/get/2").body, "id=2 q=");
}

TEST_F(ServerTest, BodyOverTheLimitIs413) {
  HttpClient c(Base());
  HttpReply r = c.Call("POST", "/v1/workflow/create", std::string(2048, 'x'));
  EXPECT_EQ(r.status, 413);
  // A new connection, so the check does not depend on what becomes of the one that was refused.
  HttpClient again(Base());
  EXPECT_EQ(again.Call("POST", "/v1/workflow/create", "ok").body, "created:ok");
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval guard{5, 0};  // a hang fails the test instead of blocking it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // All four in one write; the deferred ones come first, the last closes the connection.
  std::string reqs;
  // The answer to /wait comes from another thread, so the one for id=1 may be ready earlier and
  // must still be held back.
  const char* paths[] = {"/v1/workflow/wait", "/v1/workflow/get/1", "/v1/workflow/now", "/v1/workflow/get/2"};
  for (const char* path : paths) {
    // Compares pointers, which works because path is a copy of the array's element. The close
    // request makes the server end the connection, and that ends the read loop below.
    reqs += std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n" +
            (path == paths[3] ? "Connection: close\r\n" : "") + "\r\n";
  }
  ASSERT_EQ(::send(fd, reqs.data(), reqs.size(), 0), static_cast<ssize_t>(reqs.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Asserting on the last position is enough: an earlier answer that is missing gives npos, the
  // largest value, and fails its comparison with the next one.
  auto waited = got.find("waited"), one = got.find("id=1"), now = got.find("now"), two = got.find("id=2");
  ASSERT_NE(two, std::string::npos) << got;
  EXPECT_LT(waited, one);
  EXPECT_LT(one, now);
  EXPECT_LT(now, two);
}

// One I/O thread to begin with, and handlers that block until the test releases them.
class BlockingServerTest : public ::testing::Test {
 protected:
  // Each test calls this itself, as the thread limit is its parameter. The handlers use the
  // fixture's members, so a test must collect its replies before it ends.
  void StartServer(int max_threads) {
    ServerOptions opts;
    opts.threads = 1;
    opts.max_threads = max_threads;
    server_ = std::make_unique<Server>(opts);
    // Reports its arrival and then sleeps on the shared future, so its thread is blocked without
    // using the processor.
    ASSERT_TRUE(server_->router().Add("GET", "/slow", [this](Context& c) {
      entered_.Arrive();
      released_.wait_for(std::chrono::seconds(5));  // failure guard only
      c.Write(200, "text/plain", "slow");
    }).ok());
    // Spins instead of sleeping, so its thread stays occupied but is never idle; that is the
    // difference from /slow.
    ASSERT_TRUE(server_->router().Add("GET", "/busy", [this](Context& c) {
      entered_.Arrive();
      const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(5);  // failure guard only
      while (!stop_busy_.load() && std::chrono::steady_clock::now() < guard) {
      }
      c.Write(200, "text/plain", "busy");
    }).ok());
    ASSERT_TRUE(server_->router().Add("GET", "/fast", [](Context& c) { c.Write(200, "text/plain", "fast"); }).ok());
    ASSERT_TRUE(server_->Listen(0, "127.0.0.1").ok());
    server_->Start();
  }

  // The address is built on the test's thread and copied into the task. The future of std::async
  // waits in its destructor, so a test cannot end with a call still running.
  std::future<HttpReply> CallAsync(const std::string& path) {
    std::string base = "http://127.0.0.1:" + std::to_string(server_->port());
    return std::async(std::launch::async, [base, path] { return HttpClient(base).Call("GET", path); });
  }

  // A slow request, once its handler is running.
  std::future<HttpReply> StartSlow() {
    auto slow = CallAsync("/slow");
    // The count is a running total: the second call waits until two handlers have arrived. /busy
    // adds to the same total, so mixing both in one test would upset it.
    EXPECT_TRUE(entered_.WaitFor(++slow_started_, std::chrono::seconds(5)));
    return slow;
  }

  static bool Ready(std::future<HttpReply>& f, std::chrono::milliseconds within) {
    // Leaves the result in the future for a later get(); a limit of zero just looks without
    // waiting.
    return f.wait_for(within) == std::future_status::ready;
  }

  // Counts the slow handlers that have begun.
  struct Entered {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
    void Arrive() {
      std::lock_guard lock(mu);
      ++n;
      cv.notify_all();
    }
    bool WaitFor(int count, std::chrono::seconds limit) {
      std::unique_lock lock(mu);
      // The condition is tested before sleeping, so an arrival that came earlier is not missed.
      // The result is false if the limit passes first.
      return cv.wait_for(lock, limit, [&] { return n >= count; });
    }
  };

  std::unique_ptr<Server> server_;
  Entered entered_;
  std::atomic<bool> stop_busy_{false};
  int slow_started_ = 0;
  std::promise<void> release_;
  // A shared future lets several handlers wait for one release. It is made from release_ and so
  // must be declared after it; set_value may be called just once per test.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(BlockingServerTest, AWaitingHandlerDoesNotHoldTheOtherConnections) {
  StartServer(2);
  // The only initial thread is now blocked, so /fast can be answered only if the server adds one.
  auto slow = StartSlow();
  auto fast = CallAsync("/fast");
  bool answered_meanwhile = Ready(fast, std::chrono::seconds(5));
  // Read before the release, since afterwards the slow call may finish at any moment.
  bool slow_still_blocked = !Ready(slow, std::chrono::milliseconds(0));
  release_.set_value();
  EXPECT_TRUE(answered_meanwhile);
  EXPECT_TRUE(slow_still_blocked);
  EXPECT_EQ(fast.get().body, "fast");
  EXPECT_EQ(slow.get().body, "slow");
}

// The threads added for waiting handlers stop at max_threads; what comes then waits its turn.
TEST_F(BlockingServerTest, AddedThreadsStopAtTheLimit) {
  StartServer(2);
  auto first = StartSlow();
  auto second = StartSlow();  // on the added thread
  auto fast = CallAsync("/fast");
  // Both permitted threads are blocked, so no answer may come within the 100 ms; after the release
  // the same call must succeed.
  bool waited = !Ready(fast, std::chrono::milliseconds(100));
  release_.set_value();
  EXPECT_TRUE(waited);
  EXPECT_EQ(fast.get().body, "fast");
  EXPECT_EQ(first.get().body, "slow");
  EXPECT_EQ(second.get().body, "slow");
}

// A handler that computes (or waits for a processor) gets no second thread on its loop: that
// would not answer sooner, and its loop would hand completions between threads from then on.
TEST_F(BlockingServerTest, AComputingHandlerGetsNoMoreThreads) {
  // The limit would allow a second thread, so if /fast waits, the reason is the kind of handler
  // and not the limit.
  StartServer(2);
  auto busy = CallAsync("/busy");
  ASSERT_TRUE(entered_.WaitFor(1, std::chrono::seconds(5)));
  auto fast = CallAsync("/fast");
  bool waited = !Ready(fast, std::chrono::milliseconds(150));
  // Must come before the get() calls, or they would wait until the handler's own guard runs out.
  stop_busy_ = true;
  EXPECT_TRUE(waited);
  EXPECT_EQ(fast.get().body, "fast");
  EXPECT_EQ(busy.get().body, "busy");
}

TEST(Router, RejectsADuplicateRoute) {
  // Methods are compared without regard to case, and parameter names do not tell routes apart:
  // /a/:id and /a/:name match the same paths. Another method on the same path is a new route.
  Router r;
  ASSERT_TRUE(r.Add("GET", "/a/:id", [](Context&) {}).ok());
  EXPECT_FALSE(r.Add("get", "/a/:id", [](Context&) {}).ok());
  EXPECT_FALSE(r.Add("GET", "/a/:name", [](Context&) {}).ok());
  EXPECT_TRUE(r.Add("POST", "/a/:id", [](Context&) {}).ok());
}

TEST(Request, HeadersQueryAndCookies) {
  // Header names match in either case. A cookie comes back as sent, "%3D" included, while a query
  // value is decoded, with "+" as a space. Of two values for x the first wins, and a key without
  // "=" gives an empty text.
  Request r;
  r.headers.emplace("cookie", "a=1; vireon_uid=abc%3D; b=2");
  r.headers.emplace("Content-Type", "application/json");
  r.query = "x=1&y=a+b&z&x=2";
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Cookie("vireon_uid"), "abc%3D");
  EXPECT_EQ(r.Cookie("c"), "");
  EXPECT_EQ(r.QueryValue("x"), "1");
  EXPECT_EQ(r.QueryValue("y"), "a b");
  EXPECT_EQ(r.QueryValue("z"), "");
  // "%41" becomes "A"; an escape with wrong digits or cut off at the end stays as it is.
  EXPECT_EQ(PercentDecode("%41%zz%4"), "A%zz%4");
}

}  // namespace
}  // namespace vireon::http
