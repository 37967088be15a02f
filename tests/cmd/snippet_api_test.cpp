// The snippet endpoints through the real executable, started through a link in its working
// folder so that the snippet root ("snippet" beside the executable) is the test's: rows and
// files of each user, the trial runs, and a script node running a saved snippet.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "testing/http_client.h"
#include "utils/crypto.h"

namespace vireon::cmd {
namespace {

using json::Json;
namespace fs = std::filesystem;

// One signed-in user talking to the server. The cookie made at construction goes with each
// request, so several callers can act as different users against the same process.
class SnippetCaller {
 public:
  // The server must already be running: SignIn adds the account to the database in its working
  // folder and saves a session file there. Address and cookie are fixed here, so a caller stays
  // usable across a restart only while the server keeps its port and folder.
  SnippetCaller(ServerProcess& server, const std::string& user)
      : http_(server.Base()), cookie_(server.SignIn(user)) {}
  Json Post(const std::string& path, const Json& body) { return Raw("POST", path, body.dump()); }
  Json Raw(const std::string& method, const std::string& path, const std::string& body) {
    // Parsed without exceptions: a body that is no JSON comes back whole as a JSON string, so a
    // failed comparison prints what the server said. An object without "response" gives null.
    std::string text = Text(method, path, body);
    auto j = Json::parse(text, nullptr, false);
    return j.is_discarded() ? Json(text) : j["response"];
  }
  // The untouched body, for checks that parsing into Json would spoil, such as the order of keys.
  std::string Text(const std::string& method, const std::string& path, const std::string& body) {
    return http_.Call(method, path, body, {cookie_}).body;
  }

 private:
  testing::HttpClient http_;
  std::string cookie_;
};

// The permission bits, with setuid, setgid and sticky included, so an unexpected special bit fails
// the comparison too. lstat looks at a link itself, not its target. A missing path leaves the
// struct zeroed and gives 0, which matches none of the expected modes.
unsigned Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(SnippetApi, RowsAndFilesOfEachUser) {
  // The test makes the folder itself so that a file can be in place before the process first
  // starts; the server then shares ownership of it.
  std::shared_ptr<testing::TempDir> folder = std::make_shared<testing::TempDir>();
  folder->Write("snippet/alice/before.py", "print('placed before start')");
  ServerProcess server({.folder = folder, .via_link = true, .env = {"TZ=Asia/Shanghai"}});
  ASSERT_TRUE(server.started()) << server.Output();
  SnippetCaller alice(server, "alice"), bob(server, "bob"), bobby(server, "bobby");
  const std::string root = server.dir().File("snippet");

  // The start-up pass imported the file placed before.
  ASSERT_TRUE(Eventually([&] {
    // Polled, because started() only tells that the port listens, not that the import has
    // finished.
    return alice.Post("/v1/snippet/list", Json::object())["total"] == 1;
  })) << server.Output();
  Json listed = alice.Post("/v1/snippet/list", Json::object())["list"][0];
  EXPECT_EQ(listed["filename"], "before.py");
  EXPECT_EQ(listed["language"], "python");
  // The list calls this field "md_5", while the single record further down calls it "md5".
  EXPECT_EQ(listed["md_5"], utils::MD5("print('placed before start')"));
  EXPECT_EQ(listed["filepath"], root + "/alice/before.py");
  // The offset follows from the TZ given to the process, not from the zone of the machine running
  // the test.
  EXPECT_NE(listed["createAt"].get<std::string>().find("+08:00"), std::string::npos) << listed;
  EXPECT_FALSE(listed.contains("code"));

  // Creating: refused names change nothing.
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("a\\b"), std::string("a\0b", 3), std::string(200, 'n')}) {
    // The name with a NUL is built with an explicit length of 3; without it the string would end
    // at "a" and be a valid name.
    Json r =
        alice.Post("/v1/snippet/edit", {{"filename", bad}, {"language", "python"}, {"code", "x"}});
    EXPECT_EQ(r["error"]["code"], "requestError.invalidParams") << bad << r;
  }
  // The tags are sent along but are not among the fields of the record checked below.
  Json made = alice.Post(
      "/v1/snippet/edit",
      {{"filename", "a.py"}, {"language", "python3"}, {"code", "print(1)"}, {"tags", {"t"}}});
  ASSERT_TRUE(made.contains("id")) << made;
  const int64_t id = made["id"];
  // Without an id the call creates, so a name the user already has is refused. The same name sent
  // with its id, as below, is an edit.
  EXPECT_EQ(
      alice.Post("/v1/snippet/edit", {{"filename", "a.py"}, {"code", "x"}}),
      ErrorResponse("requestError.invalidParams", "repeated filename, please use other filename"));
  const std::string file = root + "/alice/a.py";
  EXPECT_EQ(testing::ReadFile(file), "print(1)");
  EXPECT_EQ(Mode(file), 0644u);
  EXPECT_EQ(Mode(root + "/alice"), 0755u);
  Json got = alice.Raw("GET", "/v1/snippet/get/" + std::to_string(id), "");
  EXPECT_EQ(got["code"], "print(1)");
  EXPECT_EQ(got["md5"], utils::MD5("print(1)"));
  EXPECT_EQ(got["language"], "python3") << "kept as sent";
  EXPECT_EQ(got["user"], "alice");
  // The record's fields in their order.
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they arrive, which the parse in Raw is not relied on to do.
  auto ordered = nlohmann::ordered_json::parse(alice.Text("GET", "/v1/snippet/get/" + std::to_string(id), ""));
  for (auto& [k, v] : ordered["response"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user", "filename", "language", "desc", "filepath", "md5", "code",
                                            "createAt", "updateAt"}));
  // The record is found by path or by id. With neither, the answer is a zero record with id 0 and
  // the year 1 time, not an error.
  EXPECT_EQ(alice.Post("/v1/snippet/code", {{"filepath", file}})["id"], id);
  EXPECT_EQ(alice.Post("/v1/snippet/code", {{"id", id}})["code"], "print(1)");
  Json empty = alice.Post("/v1/snippet/code", Json::object());
  EXPECT_EQ(empty["id"], 0);
  EXPECT_EQ(empty["createAt"], "0001-01-01T00:00:00Z");

  // Edits: the file, its MD5 and its mode follow; a rename moves the file.
  ASSERT_EQ(
      alice.Post("/v1/snippet/edit", {{"id", id}, {"filename", "a.py"}, {"code", "print(2)"}}),
      (Json{{"id", id}}));
  EXPECT_EQ(testing::ReadFile(file), "print(2)");
  ASSERT_EQ(
      alice.Post("/v1/snippet/edit", {{"id", id}, {"filename", "b.py"}, {"code", "print(3)"}}),
      (Json{{"id", id}}));
  // Name and code change in one call: the old path must be gone and the new one must hold the new
  // code.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(testing::ReadFile(root + "/alice/b.py"), "print(3)");
  EXPECT_EQ(Mode(root + "/alice/b.py"), 0644u);
  EXPECT_EQ(alice.Raw("GET", "/v1/snippet/get/" + std::to_string(id), "")["md5"], utils::MD5("print(3)"));

  // Other users: their own folders ("bob" is no prefix of "bobby"'s), none of alice's rows.
  ASSERT_TRUE(bob.Post("/v1/snippet/edit", {{"filename", "b.py"}, {"code", "bob's"}}).contains("id"));
  // All three users now have a b.py, so a repeated name is refused per user only.
  ASSERT_TRUE(bobby.Post("/v1/snippet/edit", {{"filename", "b.py"}, {"code", "bobby's"}}).contains("id"));
  EXPECT_EQ(testing::ReadFile(root + "/bob/b.py"), "bob's");
  EXPECT_EQ(testing::ReadFile(root + "/bobby/b.py"), "bobby's");
  EXPECT_EQ(bob.Raw("GET", "/v1/snippet/get/" + std::to_string(id), ""),
            ErrorResponse("requestError.invalidParams", "file not exist"));
  EXPECT_EQ(bob.Post("/v1/snippet/code", {{"filepath", root + "/alice/b.py"}}),
            ErrorResponse("requestError.invalidParams", "file not exist"));
  EXPECT_EQ(bob.Post("/v1/snippet/edit", {{"id", id}, {"filename", "x.py"}, {"code", "x"}})["error"]["code"],
            "requestError.invalidParams");
  // Deleting another user's id answers the same empty object as a real deletion; only the file
  // still being there shows that nothing was removed.
  EXPECT_EQ(bob.Post("/v1/snippet/delete", {{"ids", {id}}}), Json::object());
  EXPECT_EQ(testing::ReadFile(root + "/alice/b.py"), "print(3)");

  // Lists and refusals.
  EXPECT_EQ(alice.Post("/v1/snippet/list", {{"filename", "  B.P  "}, {"limit", 0}})["total"], 1);
  // The percent sign is matched literally: as a wildcard it would find both before.py and b.py. An
  // empty result has a null list, not an empty array.
  EXPECT_EQ(alice.Post("/v1/snippet/list", {{"filename", "%"}}),
            (Json{{"list", nullptr}, {"total", 0}}));
  EXPECT_EQ(alice.Raw("GET", "/v1/snippet/get/x1", ""),
            ErrorResponse("requestError.invalidParams", "REQUEST_PARAMS_INVALID"));
  EXPECT_EQ(alice.Raw("POST", "/v1/snippet/edit", "{"),
            ErrorResponse("requestError.invalidParams", "REQUEST_PARAMS_INVALID"));
  EXPECT_EQ(alice.Raw("POST", "/v1/snippet/list", "[")["error"]["code"], "requestError.invalidParams");
  EXPECT_EQ(alice.Raw("POST", "/v1/snippet/delete", R"({"ids":"x"})")["error"]["code"], "requestError.invalidParams");

  EXPECT_EQ(alice.Post("/v1/snippet/delete", {{"ids", {id}}}), Json::object());
  EXPECT_FALSE(fs::exists(root + "/alice/b.py"));

  // A restart keeps rows and files; its pass imports what was dropped in meanwhile.
  server.dir().Write("snippet/bob/dropped.js", "1");
  // The sessions are files in the working folder, which the restart keeps, so bob's cookie still
  // works. He then has two rows, b.py and dropped.js.
  ASSERT_TRUE(server.Restart()) << server.Output();
  ASSERT_TRUE(Eventually([&] {
    return bob.Post("/v1/snippet/list", Json::object())["total"] == 2;
  })) << server.Output();
  // The language was never sent for this file; the import takes it from the .js ending.
  EXPECT_EQ(bob.Post("/v1/snippet/list", {{"language", "javascript"}})["list"][0]["filename"], "dropped.js");
}

TEST(SnippetApi, TrialRuns) {
  // A search path with python3 but no node: JavaScript runs in the embedded interpreter.
  auto folder = std::make_shared<testing::TempDir>();
  fs::create_directories(folder->File("bin"));
  fs::create_symlink("/usr/bin/python3", folder->File("bin/python3"));
  // The PATH entry is set by env, after the shell has found env through the test's own PATH, and
  // the binary is named by its path. The one-entry search path therefore affects only the server
  // and what it starts.
  ServerProcess server(
      {.folder = folder, .via_link = true, .env = {"TZ=Asia/Shanghai", "PATH=" + folder->File("bin")}});
  ASSERT_TRUE(server.started()) << server.Output();
  SnippetCaller alice(server, "alice");
  // No snippet is saved in this test, so the id 7 matches no row; the code sent is what runs.
  auto debug = [&](const std::string& language, const std::string& code) {
    return alice.Post("/v1/snippet/debug", {{"language", language}, {"code", code}, {"id", 7}});
  };
  // "[2024-05-01 15:04:05.1234 +0800 CST] " in front of each text.
  auto body = [](const Json& field) {
    // Checks the stamp and cuts it off: the first "] " closes it, and skipping those two
    // characters leaves "plain\n" from "[... +0800 CST] plain\n". Without a stamp the check fails
    // and the whole text is returned.
    std::string s = field.get<std::string>();
    size_t end = s.find("] ");
    EXPECT_TRUE(s.starts_with("[20") && end != std::string::npos && s.substr(0, end).ends_with(" +0800 CST")) << s;
    return end == std::string::npos ? s : s.substr(end + 2);
  };
  // Printed JSON is shown as a value: keys sorted (b was printed first), 1000000 as 1e+06 and null
  // as <nil>.
  Json j = debug("python3", "print('{\"b\": [true, null], \"a\": 1000000}')");
  EXPECT_EQ(body(j["output"]), "map[a:1e+06 b:[true <nil>]]");
  EXPECT_EQ(j["error"], "");
  EXPECT_EQ(j["interpreter"], "");
  // Output that is no JSON stays text, its newline included.
  EXPECT_EQ(body(debug("python3", "print('plain')")["output"]), "plain\n");
  // A non-zero exit puts the stderr text in the error, and the output is a stamped <nil>, not an
  // empty string.
  Json failed = debug("python3", "import sys\nsys.stderr.write('bad')\nsys.exit(3)");
  EXPECT_EQ(body(failed["output"]), "<nil>");
  EXPECT_NE(body(failed["error"]).find("bad"), std::string::npos) << failed;
  // "python" is taken when saving a snippet, but here it yields three empty strings, without a
  // stamp or an error.
  EXPECT_EQ(debug("python", "print(1)"),
            (Json{{"output", ""}, {"error", ""}, {"interpreter", ""}}));
  Json js = debug("javascript", "function main_handler(a){return {x: 1}}");
  EXPECT_EQ(js["interpreter"], "javascript_vm");
  EXPECT_EQ(body(js["output"]), "map[x:1]") << js;
  EXPECT_EQ(alice.Raw("POST", "/v1/snippet/debug", "{"),
            ErrorResponse("requestError.invalidParams", "REQUEST_PARAMS_INVALID"));
}

// A python-script node that references a snippet runs the saved file, and after an edit the
// new code.
TEST(SnippetApi, AScriptNodeRunsTheSavedSnippet) {
  ServerProcess server({.via_link = true});
  ASSERT_TRUE(server.started()) << server.Output();
  SnippetCaller alice(server, "alice");
  Json made = alice.Post(
      "/v1/snippet/edit",
      {{"filename", "hello.py"}, {"language", "python"}, {"code", "print('{\"n\": 1}')"}});
  ASSERT_TRUE(made.contains("id")) << made;
  const std::string path = server.dir().File("snippet/alice/hello.py");
  // The inline code is empty, so any output must come from the file the path refers to.
  const Json params = {
      {"code", ""},    {"snippet", path},         {"snippet_operation", "reference"},
      {"type", "cmd"}, {"params", Json::array()}, {"timeout", 10}};
  const std::string body = R"({"name":"snip","desc":"","engine":"fast","apps":[)" + Node("s", "start-trigger", "p") +
                           "," + Node("p", "python-script", "", params.dump()) + "]}";
  Json created = alice.Post("/v1/workflow/create", Json::parse(body));
  ASSERT_TRUE(created.contains("id")) << created;
  Json saved = Json::parse(body);
  saved["workflowId"] = created["id"];
  // Starts a run and waits for it to be "done", then gives the output of node p. If the run is not
  // accepted, the server's answer is returned instead, so the failed comparison shows it; if it
  // never gets to "done", the result is null.
  auto output = [&]() -> Json {
    Json run = alice.Post("/v1/workflow/test", saved);
    if (!run.contains("uid")) return run;
    const Json ref = {{"uid", run["uid"]}, {"engine", "fast"}};
    Json out;
    Eventually([&] {
      Json e = alice.Post("/v1/execution/get", ref);
      // The type is checked first because value() throws on anything but an object.
      if (!e.is_object() || e.value("status", "") != "done") return false;
      for (const Json& a : e["apps"]) {
        if (a["instId"] == "p") out = a["runtime"]["output"];
      }
      return true;
    });
    return out;
  };
  // The printed object arrives wrapped in an array: {"n": 1} becomes [{"n": 1}].
  EXPECT_EQ(output(), (Json::array({{{"n", 1}}}))) << server.Output();
  ASSERT_EQ(
      alice.Post("/v1/snippet/edit",
                 {{"id", made["id"]}, {"filename", "hello.py"}, {"code", "print('{\"n\": 2}')"}}),
      (Json{{"id", made["id"]}}));
  // The workflow was sent again unchanged and the file kept its path, so the 2 shows that the code
  // is read anew for the second run.
  EXPECT_EQ(output(), (Json::array({{{"n", 2}}})));
}

}  // namespace
}  // namespace vireon::cmd
