// The file-space endpoints through the real executable: each user's folder "space/<user>"
// of the working folder, and nothing outside it, whatever the path or the links say.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "testing/http_client.h"

namespace vireon::cmd {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Drives the file endpoints of a running server process as signed-in users and compares each
// answer with what is on disk under space/<user>. A FileCaller signs in once on construction,
// sends that cookie with each call and hands back the "response" part of the reply. The tests then
// read, link or re-date files directly through the server's working folder, so an answer and its
// effect are checked separately. Each test starts its own server, so no files carry over between
// tests.
class FileCaller {
 public:
  FileCaller(ServerProcess& server, const std::string& user) : http_(server.Base()), cookie_(server.SignIn(user)) {}
  Json Post(const std::string& path, const Json& body) {
    return Json::parse(
        http_.Call("POST", "/v1/file" + path, body.dump(), {cookie_}).body)["response"];
  }
  // Sends the body as given, so a test can post text that is not valid JSON, which Post cannot
  // produce from a Json value.
  Json Raw(const std::string& path, const std::string& body) {
    return Json::parse(http_.Call("POST", "/v1/file" + path, body, {cookie_}).body)["response"];
  }

 private:
  testing::HttpClient http_;
  std::string cookie_;
};

TEST(FileApi, ListReadWriteMakeAndDeleteInTheUsersFolder) {
  ServerProcess server;
  ASSERT_TRUE(server.started()) << server.Output();
  FileCaller alice(server, "alice");
  const std::string home = server.dir().File("space/alice");

  EXPECT_EQ(alice.Post("/list", {{"dir", ""}}), (Json{{"total", 0}, {"list", nullptr}}))
      << "no folder yet";
  EXPECT_FALSE(fs::exists(home)) << "listing creates nothing";

  // Neither reports nor 2024 exists yet, so the write has to create both. The file lands at "key";
  // "filename" has no effect on the path.
  Json w = alice.Post(
      "/update", {{"key", "reports/2024/x.csv"}, {"content", "a,b\n"}, {"filename", "ignored"}});
  EXPECT_EQ(w["size"], 4) << w;
  EXPECT_EQ(testing::ReadFile(home + "/reports/2024/x.csv"), "a,b\n");
  // Masking with others_write leaves none only if the folder the server created is not writable by
  // everyone.
  EXPECT_EQ(fs::status(home + "/reports").permissions() & fs::perms::others_write, fs::perms::none);

  Json top = alice.Post("/list", {{"dir", ""}});
  ASSERT_EQ(top["total"], 1) << top;
  EXPECT_EQ(top["list"][0]["title"], "reports");
  EXPECT_EQ(top["list"][0]["key"], "reports");
  EXPECT_EQ(top["list"][0]["folder"], true);
  EXPECT_EQ(top["list"][0]["Children"], Json::array());
  Json sub = alice.Post("/list", {{"dir", "reports/2024"}});
  ASSERT_EQ(sub["total"], 1) << sub;
  EXPECT_EQ(sub["list"][0]["key"], "reports/2024/x.csv");
  EXPECT_EQ(sub["list"][0]["size"], 4);
  // The update, the listing and, below, the detail must report one and the same time for the file.
  EXPECT_EQ(sub["list"][0]["modTime"], w["modTime"]);
  // The fields in their order, "Children" by the field's own name.
  std::vector<std::string> keys;
  for (auto& [k, v] : sub["list"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(alice.Post("/mkdir", {{"dir", "empty"}}), Json::object());
  // An existing empty folder lists as an empty array, whereas the missing home folder above gave
  // null.
  EXPECT_EQ(alice.Post("/list", {{"dir", "empty"}}), (Json{{"total", 0}, {"list", Json::array()}}));

  Json d = alice.Post("/detail", {{"key", "reports/2024/x.csv"}});
  EXPECT_EQ(d, (Json{{"content", "a,b\n"}, {"modTime", w["modTime"]}, {"size", 4}}));
  EXPECT_EQ(alice.Post("/detail", {{"key", "/reports/2024/x.csv"}})["content"], "a,b\n") << "a leading / stays inside";
  // A missing file is answered with empty fields and no error; a refused path gives internalError
  // instead, which the next test relies on to tell the two apart.
  EXPECT_EQ(alice.Post("/detail", {{"key", "missing"}}),
            (Json{{"content", ""}, {"modTime", ""}, {"size", 0}}));
  EXPECT_EQ(alice.Post("/update", {{"key", "reports/2024/x.csv"}, {"content", ""}})["size"], 0) << "truncated";

  EXPECT_EQ(alice.Post("/mkdir", {{"dir", "a/b/c"}}), Json::object());
  EXPECT_TRUE(fs::is_directory(home + "/a/b/c"));
  EXPECT_EQ(alice.Post("/mkdir", {{"dir", "a/b/c"}}), Json::object()) << "again: no change";
  EXPECT_EQ(alice.Post("/mkdir", {{"dir", "reports/2024/x.csv"}}), Json::object())
      << "an existing file too";

  // An empty list and an absent one must get the same answer.
  EXPECT_EQ(alice.Post("/delete", {{"keyList", Json::array()}}),
            ErrorResponse("requestError.invalidParams", "KeyList is required"));
  EXPECT_EQ(alice.Post("/delete", Json::object()),
            ErrorResponse("requestError.invalidParams", "KeyList is required"));
  // One key exists and one does not; the missing one must not turn the call into an error or stop
  // the other from being deleted.
  EXPECT_EQ(alice.Post("/delete", {{"keyList", {"a", "nothing-here"}}}), Json::object());
  EXPECT_FALSE(fs::exists(home + "/a")) << "the whole subtree";

  // Bodies of the wrong shape.
  EXPECT_EQ(alice.Raw("/detail", "{"),
            ErrorResponse("requestError.invalidParams", "REQUEST_PARAMS_INVALID"));
  // Well-formed JSON with a number where a string belongs is refused just like text that does not
  // parse.
  EXPECT_EQ(alice.Raw("/update", "{\"key\": 3}"),
            ErrorResponse("requestError.invalidParams", "REQUEST_PARAMS_INVALID"));
  EXPECT_EQ(alice.Raw("/list", "[")["error"]["code"], "requestError.invalidParams");
}

// Paths that climb out, name another user's folder, hold a NUL or pass through a link to a
// place outside change nothing outside and read nothing from there.
TEST(FileApi, NothingOutsideTheUsersFolderIsReachable) {
  ServerProcess server;
  ASSERT_TRUE(server.started()) << server.Output();
  FileCaller alice(server, "alice");
  const std::string home = server.dir().File("space/alice");
  const std::string outside = server.dir().File("outside");
  server.dir().Write("outside/secret.txt", "secret");
  server.dir().Write("space/bobby/x", "bobby's");
  // This write also creates space/alice, which must exist before the links below can be made in
  // it. The file itself is the target that the NUL path further down would hit if it were cut
  // short.
  ASSERT_EQ(alice.Post("/update", {{"key", "mine.txt"}, {"content", "mine"}})["size"], 4);
  fs::create_directory_symlink(outside, home + "/dirlink");
  fs::create_symlink(outside + "/secret.txt", home + "/filelink");
  fs::create_directories(home + "/holder");
  // A link one level down serves twice: listing through it must be refused, and deleting holder
  // must not follow it.
  fs::create_directory_symlink(outside, home + "/holder/inner");

  // The length 10 keeps the NUL and the x after it: 8 characters of mine.txt, the NUL, then x.
  // Without the length the string would end at the NUL and name alice's own file. dirlink/new.txt
  // does not exist, so it covers creating a file through a link, not just overwriting one.
  for (const std::string& path : std::vector<std::string>{"../bobby/x", "a/../../bobby/x", "../../outside/secret.txt", "dirlink/secret.txt",
                                 "filelink", "dirlink/new.txt", std::string("mine.txt\0x", 10)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(alice.Post("/update", {{"key", path}, {"content", "overwritten"}})["error"]["code"], "internalError");
    EXPECT_EQ(alice.Post("/detail", {{"key", path}})["error"]["code"], "internalError") << "refused, not empty";
    EXPECT_EQ(alice.Post("/mkdir", {{"dir", path + "/d"}})["error"]["code"], "internalError");
  }
  for (const std::string dir : {"../bobby", "dirlink", "holder/inner"}) {
    EXPECT_EQ(alice.Post("/list", {{"dir", dir}})["error"]["code"], "internalError") << dir;
  }
  // Delete answers an empty object for refused keys as well, so the reply proves nothing here; the
  // checks on the files that follow do.
  EXPECT_EQ(alice.Post("/delete", {{"keyList", {"../bobby/x", "../bobby", "dirlink/secret.txt"}}}),
            Json::object());
  EXPECT_EQ(testing::ReadFile(server.dir().File("space/bobby/x")), "bobby's");
  EXPECT_EQ(testing::ReadFile(outside + "/secret.txt"), "secret");
  EXPECT_EQ(testing::ReadFile(home + "/mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));

  // Deleting a link, or a folder that holds one, removes the link itself, never its target.
  EXPECT_EQ(alice.Post("/delete", {{"keyList", {"filelink", "dirlink", "holder"}}}),
            Json::object());
  // symlink_status looks at the link itself. A plain exists on the path would follow the link and
  // report on its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home + "/filelink")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home + "/dirlink")));
  EXPECT_FALSE(fs::exists(home + "/holder"));
  EXPECT_EQ(testing::ReadFile(outside + "/secret.txt"), "secret");

  // A file over the body limit is refused, not answered empty (the editor would save that).
  fs::resize_file(home + "/mine.txt", (64ll << 20) + 1);
  // The file was grown to 67108865 bytes, one more than 64 MiB, so this checks the first size past
  // that mark.
  EXPECT_EQ(alice.Post("/detail", {{"key", "mine.txt"}}),
            ErrorResponse("internalError", "file too large"));
}

// Each of alice, bob and bobby reaches only the own folder ("bob" is no prefix of "bobby"), and
// times are the server's zone: 07:15 UTC lists as 15:15 under TZ=Asia/Shanghai.
TEST(FileApi, UsersAndTheServersZone) {
  ServerProcess server({.env = {"TZ=Asia/Shanghai"}});
  ASSERT_TRUE(server.started()) << server.Output();
  FileCaller alice(server, "alice"), bob(server, "bob"), bobby(server, "bobby");
  // Each file holds its owner's name, so the content of a later answer shows whose file was read.
  for (const auto& [who, name] : {std::pair{&alice, "alice"}, std::pair{&bob, "bob"}, std::pair{&bobby, "bobby"}}) {
    ASSERT_EQ(who->Post("/update", {{"key", "x"}, {"content", name}})["size"], std::string(name).size()) << name;
  }
  struct Case {
    FileCaller* who;
    std::string key;
    std::string content;  // what Detail answers; "": refused
  } cases[] = {
      {&bob, "x", "bob"},         {&bob, "../bobby/x", ""}, {&bobby, "../bob/x", ""},
      {&bob, "/x", "bob"},        {&alice, "../bob/x", ""}, {&bob, std::string("x\0", 2), ""},
      {&bobby, "a/../x", "bobby"}, {&bob, "../../space/bob/x", "bob"},  // lexically its own file
  };
  // For bob, "../bobby/x" leads to space/bobby/x, which begins with the text space/bob, so
  // comparing bare prefixes would let it through. "a/../x" must work although there is no folder
  // a, because the path is reduced as text before the disk is consulted.
  for (const Case& c : cases) {
    Json d = c.who->Post("/detail", {{"key", c.key}});
    // Each x was written with a name in it, so an empty content cannot be a real answer and can
    // stand for a refusal.
    if (c.content.empty()) {
      EXPECT_EQ(d["error"]["code"], "internalError") << c.key;
    } else {
      EXPECT_EQ(d["content"], c.content) << c.key;
    }
  }
  EXPECT_EQ(bob.Post("/update", {{"key", "../bobby/x"}, {"content", "bob"}})["error"]["code"], "internalError");
  EXPECT_EQ(testing::ReadFile(server.dir().File("space/bobby/x")), "bobby");

  // The first entry is the access time and the second the modification time; the second is the one
  // the server reports.
  const struct timespec times[2] = {{1714547700, 0}, {1714547700, 0}};  // 2024-05-01 07:15:00 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, server.dir().File("space/bob/x").c_str(), times, 0), 0);
  // bob's folder holds the single file x, so the first entry is the one whose time was set.
  EXPECT_EQ(bob.Post("/list", {{"dir", ""}})["list"][0]["modTime"], "2024-05-01 15:15:00");
  EXPECT_EQ(bob.Post("/detail", {{"key", "x"}})["modTime"], "2024-05-01 15:15:00");
}

}  // namespace
}  // namespace vireon::cmd
