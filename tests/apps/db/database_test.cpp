/*
 * Runs the "database" node against live MariaDB and PostgreSQL servers, and the SQL Server helpers
 * against loopback sockets. In the fixture tests a credential is stored first, its id goes into
 * the node's description, the table row's constructor builds the node from that, and running it
 * gives either rows, counts or an error. These outcomes are folded into one Json value, so a list
 * of statements can be compared with expected values in a single loop. Statements in such a list
 * run in order on the same tables, and later ones depend on what earlier ones changed. The SQL
 * Server tests skip the node and call the connection functions directly.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "apps/db/db.h"
#include "apps/logic/node_fixture.h"
#include "fakes/fake_tds.h"
#include "models/credential.h"
#include "storage/database.h"
#include "testing/databases.h"
#include "testing/fake_http.h"
#include "testing/postgres_server.h"

namespace vireon::apps::testing {
namespace {

using base::Json;

class DatabaseTest : public StoreTest {
 protected:
  // The counter in the name keeps credentials of one test apart even when owner, template and
  // parameters are the same. A failed insert is recorded but does not stop the test, so the
  // returned id is then of no use.
  int64_t AddCred(const std::string& user, const std::string& templ, const Json& params) {
    models::Credential c;
    c.User = user;
    c.Name = "db " + std::to_string(++seq_);
    c.Template = templ;
    c.Parameters = params.dump();
    auto r = models::AddCred(c);
    EXPECT_TRUE(r.ok()) << r.error.message();
    return r.value;
  }
  // Nothing is checked here: a closed port, a wrong password or a socket path is stored as given,
  // and the node under test has to deal with it. The owner defaults to alice; naming another owner
  // gives a credential the node must refuse.
  int64_t DbCred(const std::string& host, int port, const std::string& user, const std::string& password,
                 const std::string& database, const std::string& owner = "alice") {
    return AddCred(owner, "database-config",
                   Json{{"host", host}, {"port", port}, {"user", user}, {"password", password}, {"database", database},
                        {"connect-timeout", 5}, {"read-timeout", 5}, {"charset", ""}});
  }
  // The time limit is a Json value rather than an int so that a test can also pass a fraction or
  // null.
  static base::AppData Node(int64_t cred, const std::string& sql, const std::string& type, Json timeout = 5) {
    return Describe("database", Json{{"cred", cred}, {"sql", sql}, {"db_type", type}, {"timeout", timeout}});
  }
  static Constructor Row() { return RowOf(db::DbApps(), "database"); }
  // The run's output, or its error as {"error": text}; a build failure as {"build": text}.
  static Json Run(int64_t cred, const std::string& sql, const std::string& type) {
    // The constructor receives the address of d, so d is kept as a local that outlives the run.
    auto d = Node(cred, sql, type);
    auto made = Row()(&d, BaseOf(d));
    if (!made.ok()) return Json{{"build", made.status().message()}};
    base::RunResult r = (*made)->Run();
    // Expected on success and on error alike: this node has no waiting state, so one run settles
    // it.
    EXPECT_TRUE(r.finished);
    if (!r.error.ok()) return Json{{"error", r.error.message()}};
    return r.output;
  }
  // Raised before use, so the first credential of a test is "db 1".
  int seq_ = 0;
};

// The shape of want selects the check: an object with "error" looks for a part of the error text,
// a number is the count of rows, and any other value must equal the output exactly.
struct StatementCase {
  const char* sql;
  Json want;  // the output, or {"error": ...} whose text must contain the given one
};

// A failed ASSERT leaves only this function: the remaining statements are skipped, but the calling
// test goes on after the call.
void ExpectCases(const std::vector<StatementCase>& cases, const std::function<Json(const std::string&)>& run) {
  for (const StatementCase& c : cases) {
    SCOPED_TRACE(c.sql);
    Json got = run(c.sql);
    // Tested first because counts are objects too: {"LastInsertId": 0, "RowAffected": 3} has no
    // "error" key and falls through to the exact comparison.
    if (c.want.is_object() && c.want.contains("error")) {
      ASSERT_TRUE(got.is_object() && got.contains("error")) << got.dump().substr(0, 300);
      EXPECT_NE(got["error"].get<std::string>().find(c.want["error"].get<std::string>()), std::string::npos)
          << got["error"];
    } else if (c.want.is_number()) {
      // Only the size is compared, which spares writing out 1000 rows. The dump is cut to 300
      // characters so that a failure does not print them all.
      ASSERT_TRUE(got.is_array()) << got.dump().substr(0, 300);
      EXPECT_EQ(got.size(), c.want.get<size_t>());
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

Json Err(const char* text) { return Json{{"error", text}}; }

// No node is run here; the messages come from the constructor alone.
TEST_F(DatabaseTest, ParametersCredentialsAndChecksAtBuildTime) {
  const int64_t mine = DbCred("127.0.0.1", 1, "u", "secret-pw", "d");
  const int64_t bobs = DbCred("127.0.0.1", 1, "u", "p", "d", "bob");
  const int64_t ssh = AddCred("alice", "ssh", Json{{"host", "h"}, {"port", 22}, {"user", "u"}, {"password", "p"}});
  const int64_t bad = AddCred("alice", "database-config", Json{{"host", "h"}, {"port", 0}, {"user", "u"}, {"database", "d"}});
  struct Case {
    int64_t cred;
    const char* sql;
    std::string want;
  } cases[] = {
      {99, "select 1 limit 1", "invalid credential id:99 in app name:node one "},
      {bobs, "select 1 limit 1", "invalid credential id:" + std::to_string(bobs) + " in app name:node one "},
      {ssh, "select 1 limit 1", "database-config credential is required, not ssh credential"},
      {bad, "select 1 limit 1", "invalid port"},
      {mine, " selec ", "App Name:node one,Template: database,error:invalid sql"},
      {mine, "select 1 limit 1", ""},
  };
  // Bob's credential gives the same message as the id 99 that does not exist, so the text does not
  // reveal that the id is taken. An empty want means that the build succeeds.
  for (const Case& c : cases) {
    auto d = Node(c.cred, c.sql, "mysql");
    EXPECT_EQ(BuildError(Row(), d), c.want) << c.sql;
  }
  // The time limit: 0, -3, 25 and a missing one become 20; 7.9 becomes 7. The record never
  // carries the password.
  for (auto [timeout, want] : {std::pair<Json, int>{0, 20}, {-3, 20}, {25, 20}, {7.9, 7}, {Json(), 20}, {0.5, 0}}) {
    // 0.5 ends as 0 while an exact 0 ends as 20, so the range is judged on the number before its
    // fraction is cut off.
    auto d = Node(mine, "select 1 limit 1", "", timeout);
    auto node = Build(Row(), d);
    ASSERT_TRUE(node);
    auto rec = json::Parse(db::DatabaseAppString(*node));
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ((*rec)["Timeout"], want) << timeout;
    // The type was passed as an empty string: MySQL is the default, and the record shows the
    // resolved name.
    EXPECT_EQ((*rec)["DbType"], "mysql");
    EXPECT_EQ(db::DatabaseAppString(*node).find("secret-pw"), std::string::npos);
  }
}

TEST_F(DatabaseTest, AnUnknownKindOpensNothing) {
  // A listener that no connection may reach.
  int port = 0;
  // Non-blocking, so that the accept below returns at once with an error when no connection is
  // queued instead of hanging the test.
  int fd = vireon::testing::SilentLoopbackListener(&port, SOCK_NONBLOCK);
  ASSERT_GE(fd, 0);
  const int64_t cred = DbCred("127.0.0.1", port, "u", "p", "d");
  // The text arrives under "error" and not "build": an unknown type passes the constructor and is
  // refused only when the node runs.
  EXPECT_EQ(Run(cred, "select 1 limit 1", "oracle"), Err("unsupported database type:oracle"));
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0) << "a connection was opened";
  ::close(fd);
}

TEST_F(DatabaseTest, MariadbStatementsRowsAndCounts) {
  std::string dsn = storage::testing::CreateMysqlDatabase("dbnode");
  auto cfg = storage::ParseMysqlDsn(dsn);
  ASSERT_TRUE(cfg.ok());
  auto db = storage::Database::OpenMysql(*cfg, storage::PoolOptions{1, 1, {}});
  ASSERT_TRUE(db.ok()) << db.status().message();
  // seq_1_to_1001 is a MariaDB sequence table, which gives 1001 rows, one more than the 1000 a
  // select may return. Moving the counter to 2000 makes the id of the later insert predictable.
  for (const char* sql : {"CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), note VARCHAR(20))",
                          "INSERT INTO t(name) SELECT 'n' FROM seq_1_to_1001", "ALTER TABLE t AUTO_INCREMENT = 2000"}) {
    auto r = (*db)->Exec(sql);
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  // The shared server checks no passwords: any password connects.
  const int64_t cred = DbCred(cfg->host, std::stoi(cfg->port), cfg->user, "@/?;} x", cfg->db);
  // When two columns share a name the later one wins: row 1 has a null note, yet "note" is "n"
  // from the name column. Null becomes an empty string and numbers stay text. The insert takes id
  // 2000, which the delete then removes. REPLACE and WITH report just "ok", without counts or
  // rows. The quoted 'limit 5' satisfies the search for a limit, so there the row cap has to stop
  // the read.
  ExpectCases(
      {
          {"select id from t order by id LIMIT 1000", 1000},
          {"select id from t limit 1001", Err(db::kLimitTooLarge)},
          {"select id from t", Err("no limit found in sql statement")},
          {"select id from t where name <> 'limit 5'", Err(db::kLimitTooLarge)},  // stops at row 1001
          {"select id, note, name as note from t where id = 1 limit 1", Json::array({{{"id", "1"}, {"note", "n"}}})},
          {"select null as a, 1.50 as b, DATE('2024-01-02') as c limit 1",
           Json::array({{{"a", ""}, {"b", "1.50"}, {"c", "2024-01-02"}}})},
          {"  \n InSeRt INTO t(name) values('x')", Json{{"LastInsertId", 2000}, {"RowAffected", 1}}},
          {"update t set note = 'u' where id <= 3", Json{{"LastInsertId", 0}, {"RowAffected", 3}}},
          {"delete from t where id = 2000", Json{{"LastInsertId", 0}, {"RowAffected", 1}}},
          {"REPLACE INTO t(id, name) values(1, 'r')", "ok"},
          {"create table u (a int)", "ok"},
          {"with x as (select id from t) select * from x", "ok"},
          {"select 1 limit 1; drop table t", Err("You have an error in your SQL syntax")},
          {"select * from missing limit 1", Err("Error 1146 (42S02)")},
      },
      [&](const std::string& sql) { return Run(cred, sql, ""); });
  EXPECT_TRUE((*db)->Query("select 1 from t limit 1").ok()) << "the second statement never ran";
}

TEST_F(DatabaseTest, MariadbWithGrantChecksTakesThePasswordUnchanged) {
  std::string error;
  auto* server = vireon::testing::MariadbServer::WithGrants(&error);
  // The server pointer is null when the start failed, and error then holds the reason; the check
  // must come before the first use of the pointer.
  ASSERT_NE(server, nullptr) << error;
  // The "mysql" schema exists on every server, so no database has to be created first.
  const int64_t good = DbCred("127.0.0.1", server->port(), server->user(), server->password(), "mysql");
  const int64_t wrong = DbCred("127.0.0.1", server->port(), server->user(), "p@ss", "mysql");
  EXPECT_EQ(Run(good, "select 2 as two limit 1", "mysql"), Json::array({{{"two", "2"}}}));
  Json denied = Run(wrong, "select 2 as two limit 1", "mysql");
  // The complete prefix with the user name shows that the server itself refused the login, and not
  // an earlier check in the node.
  EXPECT_NE(denied.value("error", "").find("Error 1045 (28000): Access denied for user 'vireon'"), std::string::npos)
      << denied;
  EXPECT_EQ(denied.dump().find(server->password()), std::string::npos);
}

TEST_F(DatabaseTest, PostgresStatementsRowsCountsAndPasswords) {
  std::string error;
  auto* pg = vireon::testing::PostgresServer::Shared(&error);
  ASSERT_NE(pg, nullptr) << error;
  // Each test process has a server of its own: the table names cannot meet.
  ASSERT_EQ(pg->Psql("CREATE TABLE t (id SERIAL PRIMARY KEY, name TEXT, note TEXT, at TIMESTAMP, ok BOOLEAN); "
                     "INSERT INTO t(name, at, ok) SELECT 'n', '2024-01-02 03:04:05', true FROM generate_series(1, 1001)"),
            "");
  const int64_t cred = DbCred(pg->host(), pg->port(), pg->user(), pg->password(), "postgres");
  // The differences from MariaDB matter here: an insert reports LastInsertId 0 although the table
  // has a serial key, and a true boolean arrives as "t". A delete that matches nothing is a
  // success with 0 rows. The second command is refused by the server, because a prepared statement
  // holds only one.
  ExpectCases(
      {
          {"select id from t order by id LIMIT 1000", 1000},
          {"select id from t limit 1001", Err(db::kLimitTooLarge)},
          {"select id from t", Err("no limit found in sql statement")},
          {"select id from t where name <> 'limit 5'", Err(db::kLimitTooLarge)},
          {"select id, note, name as note, at, ok from t where id = 1 limit 1",
           Json::array({{{"id", "1"}, {"note", "n"}, {"at", "2024-01-02 03:04:05"}, {"ok", "t"}}})},
          {"select null as a limit 1", Json::array({{{"a", ""}}})},
          {"  \n InSeRt INTO t(name) values('x')", Json{{"LastInsertId", 0}, {"RowAffected", 1}}},
          {"update t set note = 'u' where id <= 3", Json{{"LastInsertId", 0}, {"RowAffected", 3}}},
          {"create table u (a int)", "ok"},
          {"with x as (select id from t) select * from x", "ok"},
          {"delete from t where id = -1", Json{{"LastInsertId", 0}, {"RowAffected", 0}}},
          {"select 1 limit 1; drop table t", Err("cannot insert multiple commands into a prepared statement")},
      },
      [&](const std::string& sql) { return Run(cred, sql, "postgres"); });
  const int64_t wrong = DbCred(pg->host(), pg->port(), pg->user(), "p@ss", "postgres");
  Json denied = Run(wrong, "select 1 limit 1", "postgres");
  EXPECT_NE(denied.value("error", "").find("password authentication failed for user \"vireon\""), std::string::npos)
      << denied;
  // libpq reads a host that begins with a slash as the folder of a Unix socket, so such a host has
  // to be refused before it reaches the library.
  const int64_t socket = DbCred("/tmp", pg->port(), pg->user(), pg->password(), "postgres");
  EXPECT_EQ(Run(socket, "select 1 limit 1", "postgres"), Err("invalid host:/tmp"));
}

using vireon::testing::FakeTdsLogin;

// The passwords hold the characters that have a meaning in an ODBC connection string: semicolon,
// equals sign, braces and a leading space. What counts is what arrives at the server after the
// driver has parsed the text.
TEST(MssqlTest, TheDriverReceivesEveryValueUnchanged) {
  FakeTdsLogin server;
  const std::string passwords[] = {"plain", "a;b=c", "@/? x{", " lead", "PWD=x;", "{{y", "close}brace", "a}}b", "ends}", "}start", "x}y"};
  for (const std::string& pw : passwords) {
    auto client = db::OpenMssql({"127.0.0.1", server.port(), "us;er", pw, "d b;x", "", 5, 5});
    // No open succeeds against this server; the login it recorded on the way is what the test
    // needs.
    EXPECT_FALSE(client.ok());
  }
  auto logins = server.logins();
  // One login for each password, so a repeated attempt would fail here. The equal sizes also make
  // it valid to use the same index for both lists below.
  ASSERT_EQ(logins.size(), std::size(passwords));
  for (size_t i = 0; i < logins.size(); ++i) {
    EXPECT_EQ(logins[i].password, passwords[i]);
    EXPECT_EQ(logins[i].user, "us;er");
    EXPECT_EQ(logins[i].database, "d b;x");
  }
}

// A closing brace inside a value is passed on as it is, not doubled: "a}}" becomes PWD={a}}};.
// Only a brace followed by a semicolon would end the value early, so "a};x=1" and "pw};" are
// refused, and so is a NUL byte, which would cut the text short.
TEST(MssqlTest, ConnectionTextBracesEveryValueAndRefusesWhatTheDriverCannotCarry) {
  struct Case {
    std::string password;
    std::string want;  // "" refused
  } cases[] = {
      {"plain", "DRIVER={FreeTDS};SERVER={h};PORT=1433;UID={u};PWD={plain};DATABASE={d};"},
      {"a;b=c", "DRIVER={FreeTDS};SERVER={h};PORT=1433;UID={u};PWD={a;b=c};DATABASE={d};"},
      {"@/? x{", "DRIVER={FreeTDS};SERVER={h};PORT=1433;UID={u};PWD={@/? x{};DATABASE={d};"},
      {"", "DRIVER={FreeTDS};SERVER={h};PORT=1433;UID={u};PWD={};DATABASE={d};"},
      {"a}b", "DRIVER={FreeTDS};SERVER={h};PORT=1433;UID={u};PWD={a}b};DATABASE={d};"},
      {"a}}", "DRIVER={FreeTDS};SERVER={h};PORT=1433;UID={u};PWD={a}}};DATABASE={d};"},
      {"a};x=1", ""},
      {"pw};", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const Case& c : cases) {
    auto text = db::MssqlConnectionText({"h", 1433, "u", c.password, "d", "", 5, 5});
    if (c.want.empty()) {
      ASSERT_FALSE(text.ok()) << c.password;
      // The refusal must not quote the password, since error texts are shown to users of the node.
      EXPECT_EQ(text.status().message().find(c.password), std::string::npos);
    } else {
      ASSERT_TRUE(text.ok()) << text.status().message();
      EXPECT_EQ(*text, c.want);
    }
  }
}

TEST(MssqlTest, ConnectionFailuresAreTheDriversErrors) {
  // A closed port, and a listener that closes every connection at once.
  int closed = vireon::testing::ClosedLoopbackPort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one; getsockname then writes it back into the
  // same structure for the loop and the wake-up connection.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> stop{false};
  // accept blocks, so the flag alone cannot end this thread; something must also wake it.
  std::thread closer([&] {
    while (!stop) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  // Both failures have to come back as an error with a text: a refused connection, and one that is
  // accepted and then dropped before any login.
  for (int port : {closed, static_cast<int>(ntohs(a.sin_port))}) {
    auto client = db::OpenMssql({"127.0.0.1", port, "sa", "pw", "master", "", 5, 5});
    ASSERT_FALSE(client.ok()) << port;
    EXPECT_FALSE(client.status().message().empty());
    EXPECT_EQ(client.status().message().find("pw"), std::string::npos) << client.status().message();
  }
  // The flag is set before the wake-up, or the thread could go back into accept. Shutting the
  // socket down ends a blocked accept on Linux, and the extra connection serves systems where it
  // does not.
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  int wake = ::socket(AF_INET, SOCK_STREAM, 0);
  (void)::connect(wake, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(wake);
  // Joined before fd is closed, so the thread cannot call accept on a number that has since been
  // given to another descriptor.
  closer.join();
  ::close(fd);
}

}  // namespace
}  // namespace vireon::apps::testing
