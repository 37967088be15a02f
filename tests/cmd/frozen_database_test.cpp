// A MariaDB server that stops answering (frozen by SIGSTOP) while the server runs on it: calls
// fail with an answer instead of waiting for as long as it is frozen, and work again once it
// answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cmd/server_process.h"
#include "storage/database.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/mariadb_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

// A MariaDB server of this test alone: freezing the run's shared one would stall the others.
class OwnMariadb {
 public:
  OwnMariadb() {
    error_ = testing::mariadb::Install(dir_.path());
    if (!error_.empty()) return;
    port_ = testing::FreePort();
    server_ = std::make_unique<testing::Subprocess>(testing::mariadb::ServerArgv(dir_.path(), port_),
                                                    dir_.File("server.log"));
    if (!testing::WaitForPort(port_, 20000)) error_ = "mariadbd did not listen: " + testing::ReadFile(dir_.File("server.log"));
  }
  ~OwnMariadb() {
    if (server_) server_->Signal(SIGCONT);
  }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  void Signal(int sig) { server_->Signal(sig); }

 private:
  testing::TempDir dir_;
  std::string error_;
  int port_ = 0;
  std::unique_ptr<testing::Subprocess> server_;
};

bool Succeeded(const testing::HttpReply& r) {
  return r.status == 200 && r.body.find("\"response\"") != std::string::npos &&
         r.body.find("\"error\"") == std::string::npos;
}

// The call answered while the database stayed frozen; its reply.
struct Answer {
  bool answered = false;
  testing::HttpReply reply;
};

TEST(FrozenDatabase, CallsAnswerAnErrorWhileItIsFrozenAndWorkAfter) {
  OwnMariadb mariadb;
  ASSERT_TRUE(mariadb.error().empty()) << mariadb.error();
  const std::string base = "root@tcp(127.0.0.1:" + std::to_string(mariadb.port()) + ")/";
  {
    auto admin = storage::Database::OpenMysql(*storage::ParseMysqlDsn(base), storage::PoolOptions{1, 1, {}});
    ASSERT_TRUE(admin.ok()) << admin.status().message();
    ASSERT_TRUE((*admin)->Exec("CREATE DATABASE frozen CHARACTER SET utf8mb4").ok());
  }
  ServerProcess server({.conf = "DbDriver = mysql\nMysqlHost = 127.0.0.1\nMysqlPort = " +
                                std::to_string(mariadb.port()) +
                                "\nMysqlUser = root\nMysqlDb = frozen\nMysqlConnectTimeout = 1\n"
                                "MysqlReadTimeout = 1\nMysqlWriteTimeout = 1\n"});
  ASSERT_TRUE(server.started()) << server.Output();
  testing::HttpClient client(server.Base());
  const std::string cookie =
      client.Call("POST", "/v1/user/login", R"({"name":"vireon","password":"Vireon@24"})").headers["set-cookie"];
  ASSERT_FALSE(cookie.empty()) << server.Output();
  const std::string header = "Cookie: " + cookie.substr(0, cookie.find(';'));
  // The runs of a standard workflow of its own: a fast one's are listed from memory, and the
  // workflow listed by default is the latest, which may be a fast example once they are imported.
  auto made = client.Call("POST", "/v1/workflow/create",
                          R"({"name":"frozen","desc":"","engine":"standard","apps":[{"instId":"s","name":"s",)"
                          R"("template":"start-trigger","connections":[],"parameters":{},"positions":[0,0]}]})",
                          {header});
  auto id = json::Parse(made.body);
  ASSERT_TRUE(id.ok() && (*id)["response"].contains("id")) << made.body;
  const std::string body = R"({"workflowId":)" + (*id)["response"]["id"].dump() + "}";
  auto list = [&, body](testing::HttpClient& c) { return c.Call("POST", "/v1/execution/list", body, {header}); };
  auto fine = list(client);
  ASSERT_TRUE(Succeeded(fine)) << fine.status << " " << fine.body;

  mariadb.Signal(SIGSTOP);
  auto answer = std::make_shared<Answer>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Detached: a call that hangs must not hang the test; the bound is far above the time-outs.
  std::thread([answer, done, base_url = server.Base(), header, body] {
    testing::HttpClient frozen_client(base_url);
    answer->reply = frozen_client.Call("POST", "/v1/execution/list", body, {header});
    answer->answered = true;
    *done = true;
  }).detach();
  const bool answered = testing::Eventually([&] { return done->load(); }, std::chrono::seconds(60),
                                            std::chrono::milliseconds(20));
  mariadb.Signal(SIGCONT);
  ASSERT_TRUE(answered) << "the call waited for the frozen database";
  EXPECT_NE(answer->reply.status, 0) << "the connection failed instead of answering";
  EXPECT_FALSE(Succeeded(answer->reply)) << "a success from a frozen database: " << answer->reply.body;

  // Answering again: the connections that timed out were let go.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        return Succeeded(list(client));
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50)))
      << list(client).body << "\n"
      << server.Output();
}

}  // namespace
}  // namespace vireon::cmd
