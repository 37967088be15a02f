// Who may do what, through the real executable: the examples import that closes once done,
// open routes that serve a page of another site as nobody, the installation's settings that
// only the administrator writes, file-space refusals answered as errors, names without
// control characters, and upload names taken as sent.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "storage/database.h"
#include "testing/http_client.h"
#include "utils/crypto.h"

namespace vireon::cmd {
namespace {

using json::Json;
namespace fs = std::filesystem;

const char* const kForeign = "Origin: http://evil.example";

// A caller signed in as a user (a session file), or anonymous ("").
class AccessCaller {
 public:
  AccessCaller(ServerProcess& server, const std::string& user)
      : http_(server.Base()), cookie_(user.empty() ? "" : server.SignIn(user)) {}
  testing::HttpReply Call(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    if (!cookie_.empty()) headers.push_back(cookie_);
    return http_.Call("POST", path, body, headers);
  }
  Json Post(const std::string& path, const Json& body = Json::object(),
            std::vector<std::string> headers = {}) {
    auto j = Json::parse(Call(path, body.dump(), std::move(headers)).body, nullptr, false);
    return j.is_discarded() ? Json() : j["response"];
  }
  // One file in the form field "file".
  Json Upload(const std::string& filename, const std::string& data,
              std::vector<std::string> headers = {}) {
    const std::string b = "accessTestBoundary";
    headers.push_back("Content-Type: multipart/form-data; boundary=" + b);
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
    auto j = Json::parse(Call("/v1/user/upload", body, std::move(headers)).body, nullptr, false);
    return j.is_discarded() ? Json() : j["response"];
  }

 private:
  testing::HttpClient http_;
  std::string cookie_;
};

class Access : public ::testing::Test {
 protected:
  void Start(ServerProcess::Options options = {}) {
    server_ = std::make_unique<ServerProcess>(options);
    ASSERT_TRUE(server_->started()) << server_->Output();
    auto db = storage::Database::OpenSqlite({server_->dir().File("vireon.db")});
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
  }
  void SetUp() override { Start(); }
  int64_t Count(const std::string& sql, const std::vector<storage::Param>& args = {}) {
    auto r = db_->QueryRow(sql, args);
    return r.ok() ? (*r)[0].Int() : -1;
  }
  std::string Text(const std::string& sql, const std::vector<storage::Param>& args = {}) {
    auto r = db_->QueryRow(sql, args);
    return r.ok() ? (*r)[0].Text() : "<none>";
  }
  // Every entry below a folder of the working folder, as paths relative to it.
  std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(server_->dir().File(folder), ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
      out.push_back(fs::relative(it->path(), server_->dir().path()).string());
    }
    return out;
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<storage::Database> db_;
};

// The import at start marks itself done; from then on the route refuses, whatever it is sent,
// and a page of another site is refused in any case.
TEST_F(Access, TheExamplesImportClosesOnceDone) {
  ASSERT_TRUE(Eventually([&] { return Count("SELECT count(*) FROM workflow") == 14; })) << server_->Output();
  EXPECT_TRUE(Eventually([&] { return Count("SELECT count(*) FROM config WHERE `key`='import_examples'") == 1; }));
  const int64_t workflows = Count("SELECT count(*) FROM workflow");
  const std::string planted = R"({"name":"planted","desc":"d","engine":"standard","apps":[)" +
                              Node("s", "start-trigger", "x") + "," + Node("x", "shell-script") + "]}";
  AccessCaller anon(*server_, "");
  EXPECT_EQ(anon.Post("/v1/workflow/import_examples", Json::parse(planted)),
            ErrorResponse("permissionDenied", "permissionDenied"));
  EXPECT_EQ(anon.Post("/v1/workflow/import_examples", Json::parse(planted), {kForeign}),
            ErrorResponse("permissionDenied", "cross-site request refused"));
  EXPECT_EQ(Count("SELECT count(*) FROM workflow"), workflows);
  EXPECT_EQ(Count("SELECT count(*) FROM workflow WHERE name='planted'"), 0);
}

// An example the database refused to store is not marked, nor is the whole import: the next
// import stores it, without storing the others again.
TEST_F(Access, AnExampleNotStoredIsImportedByTheNextImport) {
  ASSERT_TRUE(Eventually([&] { return Count("SELECT count(*) FROM config WHERE `key`='import_examples'") == 1; }))
      << server_->Output();
  for (const char* sql : {"DELETE FROM workflow WHERE name='IF-ELSE'",
                          "DELETE FROM config WHERE `key` IN ('IF-ELSE.json', 'import_examples')",
                          "CREATE TRIGGER refuse_example BEFORE INSERT ON workflow WHEN NEW.name='IF-ELSE' "
                          "BEGIN SELECT RAISE(ABORT, 'database is locked'); END"}) {
    ASSERT_TRUE(db_->Exec(sql).ok()) << sql;
  }
  AccessCaller anon(*server_, "");
  anon.Post("/v1/workflow/import_examples");
  EXPECT_EQ(Count("SELECT count(*) FROM workflow WHERE name='IF-ELSE'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM config WHERE `key` IN ('IF-ELSE.json', 'import_examples')"), 0);

  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse_example").ok());
  anon.Post("/v1/workflow/import_examples");
  EXPECT_EQ(Count("SELECT count(*) FROM workflow WHERE name='IF-ELSE'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM workflow"), 14);
  EXPECT_EQ(Count("SELECT count(*) FROM config WHERE `key` IN ('IF-ELSE.json', 'import_examples')"), 2);
}

// A page of another site sends the victim's cookie along; the open routes serve it as nobody.
TEST_F(Access, OpenRoutesServeAForeignPageAsNobody) {
  AccessCaller alice(*server_, "alice");
  const std::string id = utils::MD5("from elsewhere");
  EXPECT_EQ(alice.Upload("x.txt", "from elsewhere", {kForeign}), (Json{{"fileId", id}}));
  EXPECT_TRUE(fs::exists(server_->dir().File("media/upload/" + id + ".txt")));
  EXPECT_FALSE(fs::exists(server_->dir().File("media/alice")));
  EXPECT_EQ(Text("SELECT user FROM upload_file WHERE file_id=?", {id}), "");
  // Named by its Referer alone, the same.
  const std::string id2 = utils::MD5("referred");
  EXPECT_EQ(alice.Upload("x.txt", "referred", {"Referer: http://evil.example/form"}),
            (Json{{"fileId", id2}}));
  EXPECT_EQ(Text("SELECT user FROM upload_file WHERE file_id=?", {id2}), "");

  // The figures are a signed-in user's: a foreign page is not signed in, and writes no notice.
  Json refused = alice.Post("/v1/api/geo_country_count", Json::object(), {kForeign});
  EXPECT_EQ(refused["error"]["code"], "loginVerificationError") << refused;
  EXPECT_EQ(Count("SELECT count(*) FROM message WHERE user='alice'"), 0);

  // The user's own pages are served as the user.
  const std::string own = utils::MD5("own");
  EXPECT_EQ(alice.Upload("x.txt", "own"), (Json{{"fileId", own}}));
  EXPECT_EQ(Text("SELECT user FROM upload_file WHERE file_id=?", {own}), "alice");
  EXPECT_TRUE(fs::exists(server_->dir().File("media/alice/" + own + ".txt")));
  Json figures = alice.Post("/v1/api/geo_country_count");
  EXPECT_FALSE(figures.contains("error")) << figures;
  EXPECT_EQ(Count("SELECT count(*) FROM message WHERE user='alice'"), 1) << "the missing-database notice";
}

// The voice assistant and the keyboard automation are the installation's: the administrator
// writes them and alone reads the secret id; the log retention stays each user's.
TEST_F(Access, InstallationSettingsAreTheAdministrators) {
  AccessCaller admin(*server_, "vireon"), alice(*server_, "alice");
  const Json denied = ErrorResponse("permissionDenied", "no permission (not admin)");
  EXPECT_EQ(alice.Post("/v1/user/set_va_config", {{"enabled", true}, {"apiKey", "k"}, {"secretId", "planted"}, {"secretKey", "s"}}),
            denied);
  EXPECT_EQ(Count("SELECT count(*) FROM voice_assistant_config"), 0);
  EXPECT_EQ(
      admin.Post("/v1/user/set_va_config",
                 {{"enabled", true}, {"apiKey", "k"}, {"secretId", "sid-1"}, {"secretKey", "s"}}),
      Json::object());
  EXPECT_EQ(alice.Post("/v1/user/set_va_config", {{"enabled", false}, {"secretId", "planted"}}), denied);
  EXPECT_EQ(Text("SELECT secret_id FROM voice_assistant_config"), "sid-1");
  Json seen = alice.Post("/v1/user/get_va_config");
  EXPECT_EQ(seen["enabled"], true);
  EXPECT_EQ(seen["secretId"], "") << "the installation's secret id";
  EXPECT_EQ(admin.Post("/v1/user/get_va_config")["secretId"], "sid-1");

  EXPECT_EQ(alice.Post("/v1/user/set_keyboard_rpa_config", {{"enabled", true}}), denied);
  EXPECT_EQ(alice.Post("/v1/user/get_keyboard_rpa_config"), (Json{{"enabled", false}}));
  EXPECT_EQ(admin.Post("/v1/user/set_keyboard_rpa_config", {{"enabled", true}}), Json::object());
  EXPECT_EQ(alice.Post("/v1/user/get_keyboard_rpa_config"), (Json{{"enabled", true}}));

  EXPECT_EQ(alice.Post("/v1/user/set_log_config", {{"enabled", true}, {"days", "9"}}),
            Json::object());
  EXPECT_EQ(alice.Post("/v1/user/get_log_config"), (Json{{"days", "9"}, {"enabled", true}}));
}

// A path the file space refuses is an error with its reason; a missing one reads as empty.
TEST_F(Access, FileSpaceRefusalsAreErrors) {
  AccessCaller alice(*server_, "alice");
  ASSERT_EQ(alice.Post("/v1/file/update", {{"key", "a.txt"}, {"content", "a"}})["size"], 1);
  fs::create_symlink(server_->dir().File("vireon.db"), server_->dir().File("space/alice/link"));
  const std::string outside = "path:../x is outside the user's space";
  EXPECT_EQ(alice.Post("/v1/file/detail", {{"key", "../x"}}),
            ErrorResponse("internalError", outside));
  EXPECT_EQ(alice.Post("/v1/file/list", {{"dir", "../x"}}),
            ErrorResponse("internalError", outside));
  for (const std::string& path : {std::string("a.txt\0b", 7), std::string("link"), std::string("a\nb")}) {
    EXPECT_EQ(alice.Post("/v1/file/detail", {{"key", path}})["error"]["code"], "internalError") << path;
    EXPECT_EQ(alice.Post("/v1/file/list", {{"dir", path}})["error"]["code"], "internalError") << path;
  }
  EXPECT_EQ(alice.Post("/v1/file/detail", {{"key", "missing"}}),
            (Json{{"content", ""}, {"modTime", ""}, {"size", 0}}));
  EXPECT_EQ(alice.Post("/v1/file/list", {{"dir", "missing"}}),
            (Json{{"total", 0}, {"list", nullptr}}));
  EXPECT_EQ(alice.Post("/v1/file/detail", {{"key", "a.txt"}})["content"], "a");
}

// No control character reaches a file or folder name: snippets, the file space, uploads.
TEST_F(Access, NamesWithControlCharactersAreRefused) {
  Start({.via_link = true});  // the snippet root beside the executable is the test's
  AccessCaller alice(*server_, "alice");
  const std::vector<std::string> bad = {"new\nl.py", "a\rb.py", "a\tb.py", std::string("a\x01" "b.py"),
                                        "a\x7f" "b.py", "a\xc2\x85" "b.py"};
  Json made = alice.Post("/v1/snippet/edit",
                         {{"filename", "ok.py"}, {"language", "python"}, {"code", "1"}});
  ASSERT_TRUE(made.contains("id")) << made;
  for (const std::string& name : bad) {
    EXPECT_EQ(alice.Post("/v1/snippet/edit", {{"filename", name}, {"language", "python"}, {"code", "x"}})["error"]["code"],
              "requestError.invalidParams")
        << name;
    EXPECT_EQ(alice.Post("/v1/snippet/edit", {{"id", made["id"]}, {"filename", name}, {"code", "x"}})["error"]["code"],
              "requestError.invalidParams")
        << name;
  }
  EXPECT_EQ(Entries("snippet"), (std::vector<std::string>{"snippet/alice", "snippet/alice/ok.py"}));
  EXPECT_EQ(Count("SELECT count(*) FROM code_snippet"), 1);

  const Json control = ErrorResponse(
      "internalError", "invalid path: a file or folder name holds a control character");
  for (const std::string& name : bad) {
    EXPECT_EQ(alice.Post("/v1/file/update", {{"key", name}, {"content", "x"}}), control) << name;
    EXPECT_EQ(alice.Post("/v1/file/update", {{"key", name + "/in.txt"}, {"content", "x"}}), control) << name;
    EXPECT_EQ(alice.Post("/v1/file/mkdir", {{"dir", name}}), control) << name;
  }
  EXPECT_TRUE(Entries("space").empty());

  for (const char* name : {"a.b\rc", "a.b\tc", "a.b\x01" "c", "a.b\x7f" "c", "notes\x1f"}) {
    EXPECT_EQ(alice.Upload(name, "data"),
              ErrorResponse("internalError",
                            "invalid file name: its extension holds a control character"))
        << name;
  }
  EXPECT_TRUE(Entries("media").empty());
  EXPECT_EQ(Count("SELECT count(*) FROM upload_file"), 0);
}

// The upload takes the extension from the name as sent: a path separator in it is refused,
// a folder before the name is only part of the recorded name.
TEST_F(Access, UploadNamesAreTakenAsSent) {
  AccessCaller alice(*server_, "alice");
  const Json outside = ErrorResponse(
      "internalError", "invalid file name: it would be stored outside the upload folder");
  EXPECT_EQ(alice.Upload("a.b/../../x", "one"), outside);
  EXPECT_EQ(alice.Upload("/etc/x", "one"), outside);
  EXPECT_TRUE(Entries("media").empty());
  EXPECT_EQ(Count("SELECT count(*) FROM upload_file"), 0);
  const std::string id = utils::MD5("two");
  EXPECT_EQ(alice.Upload("dir/n.txt", "two"), (Json{{"fileId", id}}));
  EXPECT_EQ(Text("SELECT name FROM upload_file WHERE file_id=?", {id}), "dir/n.txt");
  EXPECT_EQ(Text("SELECT content FROM upload_file WHERE file_id=?", {id}), "media/alice/" + id + ".txt");
}

// Behind the trusted proxy (127.0.0.1 by default) the sign-in throttle counts the address the
// proxy names: failures from many callers never lock out another one.
TEST_F(Access, SignInFailuresCountPerCallerBehindTheProxy) {
  testing::HttpClient http(server_->Base());
  auto login = [&](const std::string& password, const std::string& ip) {
    std::vector<std::string> headers;
    if (!ip.empty()) headers.push_back("X-Real-Ip: " + ip);
    return http
        .Call("POST", "/v1/user/login", Json{{"name", "vireon"}, {"password", password}}.dump(),
              headers)
        .body;
  };
  const std::string wrong =
      ErrorBody("requestError.invalidParams", "invalid user or password not right");
  const std::string locked =
      ErrorBody("requestError.invalidParams", "too many failures, please try again after an hour");
  const std::string welcome = "{\"response\":{\"user\":\"vireon\"}}\n";
  for (int i = 1; i <= 11; ++i)
    EXPECT_EQ(login("wrong", "192.0.2." + std::to_string(i)), wrong) << i;
  EXPECT_EQ(login("Vireon@24", "192.0.2.100"), welcome);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(login("wrong", "198.51.100.7"), wrong) << i;
  EXPECT_EQ(login("Vireon@24", "198.51.100.7"), locked);
  EXPECT_EQ(login("Vireon@24", "192.0.2.100"), welcome);
  // The proxy itself, when it names nobody, is a caller of its own.
  EXPECT_EQ(login("Vireon@24", ""), welcome);
}

}  // namespace
}  // namespace vireon::cmd
