/*
 * Checks how paths are resolved and opened under a user-space root, and then how the write-file
 * node behaves on top of a store. One fixture lays out folders and links by hand and calls the
 * models functions directly; the other builds and runs a node for each write and looks at what
 * lands on disk. Both point the root at a temporary folder in SetUp and reset it in TearDown,
 * because the root is shared state that has to be set before a path is resolved. The last tests
 * let eight threads write one name, first without Redis and then with Redis locks.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "apps/file/file.h"
#include "apps/logic/node_fixture.h"
#include "models/user_space.h"
#include "testing/temp_dir.h"

namespace vireon::apps::testing {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Binary mode keeps the bytes as they are on disk, so contents can be compared exactly. A file
// that cannot be opened reads as empty text, so use fs::exists where absence matters.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives alice one real file and five links: to a file and to a folder outside the root, to a
// sibling folder inside the root, to a folder of her own, and to a name that does not exist.
class UserSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models::SetUserSpaceRoot(dir_.path() + "/space");
    fs::create_directories(dir_.path() + "/space/alice/a");
    fs::create_directories(dir_.path() + "/space/other");
    fs::create_directories(dir_.path() + "/outside");
    std::ofstream(dir_.path() + "/outside/secret") << "s";
    std::ofstream(dir_.path() + "/space/alice/a/in.txt") << "i";
    fs::create_symlink(dir_.path() + "/outside/secret", dir_.path() + "/space/alice/to-file");
    fs::create_symlink(dir_.path() + "/outside", dir_.path() + "/space/alice/to-folder");
    // A relative target is resolved from the folder that holds the link, so this one leads from
    // space/alice to space/other, which is inside the root but not inside alice's folder.
    fs::create_symlink("../other", dir_.path() + "/space/alice/to-other");
    fs::create_symlink("a", dir_.path() + "/space/alice/to-a");
    fs::create_symlink("nowhere", dir_.path() + "/space/alice/dangling");
  }
  // The root outlives the fixture, so it must not be left naming this test's folder.
  void TearDown() override { models::SetUserSpaceRoot(""); }
  vireon::testing::TempDir dir_;
};

// A path is judged by where it ends once its dots are worked out. a/../../alice/x climbs out of
// alice's folder and comes back, which gives /x, while a/../../x ends beside the folder and is
// refused.
TEST_F(UserSpaceTest, PathsStayInsideTheUsersFolderAndFollowNoLink) {
  const std::string root = dir_.path() + "/space/alice";
  struct Case {
    const char* user;
    // Two cases hold a zero byte and pass an explicit length, because a string built from the
    // literal alone would stop at the zero and a\0b would be tested as plain a.
    std::string path;
    const char* want;  // relative to alice's folder; nullptr: refused
  } cases[] = {
      {"alice", "../other/x", nullptr},
      {"alice", "a/../../x", nullptr},
      {"alice", "a/../../alice/x", "/x"},
      {"alice", "/a.txt", "/a.txt"},  // inside here; write-file refuses it itself
      {"alice", "a/./b", "/a/b"},
      {"alice", "a//b/", "/a/b"},
      {"alice", "", ""},
      {"alice", ".", ""},
      {"alice", "a/..", ""},
      {"alice", "to-file", nullptr},
      {"alice", "to-folder/x", nullptr},
      {"alice", "to-folder", nullptr},
      {"alice", "to-other/x", nullptr},
      {"alice", "dangling", nullptr},
      {"alice", "to-a/in.txt", nullptr},  // a link, even one that stays inside, is not followed
      {"alice", "new/deeper/x", "/new/deeper/x"},
      {"alice", std::string("a\0b", 3), nullptr},
      {"alice", std::string("a\0/../../x", 10), nullptr},
      {"12345", "x", nullptr},  // a numeric account's folder, never a name's
      {"..", "x", nullptr},
      {"a/b", "x", nullptr},
      {"", "x", nullptr},
  };
  for (const Case& c : cases) {
    auto r = models::UserSpacePath(c.user, c.path);
    SCOPED_TRACE(std::string(c.user) + " " + c.path);
    if (!c.want) {
      // The streamed *r is evaluated only if the expectation fails, which is when r does hold a
      // path.
      EXPECT_FALSE(r.ok()) << *r;
    } else {
      // ASSERT is needed because the next line dereferences r; a failure here ends the whole
      // table, not just this case.
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(*r, root + c.want);
    }
  }
}

TEST_F(UserSpaceTest, TheLastComponentIsOpenedWithoutFollowingALink) {
  // A link made after the check is still not followed.
  auto p = models::UserSpacePath("alice", "late");
  ASSERT_TRUE(p.ok());
  // The name late did not exist when the path was resolved, so the check passed; the link takes
  // that place before the open.
  fs::create_symlink(dir_.path() + "/outside/secret", *p);
  auto fd = models::OpenInUserSpace(*p, O_RDONLY, 0);
  ASSERT_FALSE(fd.ok());
  // The match ends at the colon, so the test does not depend on the wording of the reason after
  // it.
  EXPECT_NE(fd.status().message().find("open " + *p + ": "), std::string::npos);
}

// Here the link replaces a parent folder instead of the last component. swap/x is resolved while
// swap does not exist, then swap becomes a link to an outside folder, and opening, making folders
// and removing must each fail on the path resolved earlier.
TEST_F(UserSpaceTest, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  auto p = models::UserSpacePath("alice", "swap/x");
  ASSERT_TRUE(p.ok());
  fs::create_symlink(dir_.path() + "/outside", dir_.path() + "/space/alice/swap");
  EXPECT_FALSE(models::OpenInUserSpace(*p, O_WRONLY | O_CREAT, 0644).ok());
  EXPECT_FALSE(models::MakeFoldersInUserSpace(*p).ok());
  // Gives the removal a real target, so that one which went through the link would show up as lost
  // content.
  std::ofstream(dir_.path() + "/outside/x") << "kept";
  EXPECT_FALSE(models::RemoveInUserSpace(*p).ok());
  EXPECT_EQ(Slurp(dir_.path() + "/outside/x"), "kept");
  // With the link as the last component, removal takes away the link and leaves what it points to.
  EXPECT_TRUE(models::RemoveInUserSpace(dir_.path() + "/space/alice/swap").ok()) << "the link itself";
  EXPECT_TRUE(fs::exists(dir_.path() + "/outside/x"));
}

// The fixture does not create alice's folder, which lets a test check the mode the folder gets
// when the node makes it.
class WriteFileTest : public ::testing::Test, protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override { Open(false); }
  // One flag selects both the Redis store and the Redis locks, so they are switched on together.
  void Open(bool redis) {
    StoreFixture::OpenStore({.redis = redis}, {.register_models = models::RegisterModels, .redis_locks = redis});
    models::SetUserSpaceRoot(space_.path() + "/space");
  }
  void TearDown() override {
    models::SetUserSpaceRoot("");
    CloseStore();
  }
  std::string Folder() const { return space_.path() + "/space/alice"; }
  // Each call builds its own node, so threads can call this at the same time without sharing one.
  // A failed build comes back as a finished result with an error, which spares callers a null
  // check.
  base::RunResult Write(const std::string& name, const std::string& op, const std::string& content,
                        const std::string& encoding = "utf8", bool newline = false) {
    auto d = Describe("write-file", Json{{"filename", name}, {"operation", op}, {"content", content},
                                         {"encoding", encoding}, {"add_newline", newline}});
    auto node = Build(RowOf(file::FileApps(), "write-file"), d);
    if (!node) return {true, Json(), Status::Error("not built")};
    return node->Run();
  }
  vireon::testing::TempDir space_;
};

// The steps share one folder and depend on their order: the second append finds the line of the
// first, and the latin1 step finds abc in bad.txt and must leave it empty, with neither output nor
// error.
TEST_F(WriteFileTest, OperationsEncodingsAndOutputs) {
  struct Step {
    const char* name;
    const char* op;
    // The literal for bytes.txt is split before the b because a hex escape takes in every hex
    // digit that follows it.
    const char* content;
    const char* encoding;
    bool newline;
    // A successful write outputs the bytes written after encoding: line plus the newline is 5, abc
    // in base64 is YWJj and 4, ab is YWI without padding and 3, and an invalid byte becomes a
    // three-byte replacement character, so 1 + 3 + 1 is 5.
    Json output;         // null: none
    const char* error;   // "" none
    const char* file;    // the file's content afterwards; nullptr: absent
  } steps[] = {
      {"two.txt", "append", "line", "utf8", true, 5, "", "line\n"},
      {"two.txt", "append", "line", "utf8", true, 5, "", "line\nline\n"},
      {"b64.txt", "overwrite", "abc", "base64", false, 4, "", "YWJj"},
      {"b64.txt", "overwrite", "ab", "base64", false, 3, "", "YWI"},
      {"bad.txt", "overwrite", "abc", "utf8", false, 3, "", "abc"},
      {"bad.txt", "overwrite", "abc", "latin1", false, nullptr, "", ""},
      {"bytes.txt", "overwrite", "a\xff" "b", "utf8", false, 5, "", "a\xEF\xBF\xBD" "b"},
      {"gone.txt", "delete", "", "utf8", false, nullptr, "", nullptr},
      {"x.txt", "move", "abc", "utf8", false, nullptr, "invalid operation", nullptr},
      {"missing/sub.txt", "overwrite", "abc", "utf8", false, nullptr, "No such file or directory", nullptr},
      {"../other/x", "overwrite", "abc", "utf8", false, nullptr, "outside the user's space", nullptr},
      {"/abs.txt", "overwrite", "abc", "utf8", false, nullptr, "outside the user's space", nullptr},
      {".", "delete", "", "utf8", false, nullptr, "outside the user's space", nullptr},
      {"a/..", "delete", "", "utf8", false, nullptr, "outside the user's space", nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.name) + " " + s.op + " " + s.encoding);
    base::RunResult r = Write(s.name, s.op, s.content, s.encoding, s.newline);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.output, s.output);
    if (*s.error) {
      EXPECT_NE(r.error.message().find(s.error), std::string::npos) << r.error.message();
    } else {
      EXPECT_TRUE(r.error.ok()) << r.error.message();
    }
    std::string path = Folder() + "/" + s.name;
    if (s.file) {
      EXPECT_EQ(Slurp(path), s.file);
    } else if (std::string(s.name).find("..") == std::string::npos && s.name[0] != '/' && s.name[0] != '.') {
      EXPECT_FALSE(fs::exists(path));
    }
  }
  // The folder was made for the move, 0755; nothing left it.
  struct stat st;
  ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps the permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(space_.path() + "/space/other"));
  EXPECT_FALSE(fs::exists(space_.path() + "/abs.txt"));
  EXPECT_TRUE(fs::exists(Folder() + "/two.txt")) << "the refused deletes of the folder removed nothing";
}

TEST_F(WriteFileTest, DeleteRemovesAFolderWithItsContentsAndNeverFollowsALink) {
  fs::create_directories(Folder() + "/dir/sub");
  std::ofstream(Folder() + "/dir/sub/f") << "x";
  fs::create_directories(space_.path() + "/outside");
  std::ofstream(space_.path() + "/outside/keep") << "k";
  fs::create_symlink(space_.path() + "/outside", Folder() + "/link");
  EXPECT_TRUE(Write("dir", "delete", "").error.ok());
  EXPECT_FALSE(fs::exists(Folder() + "/dir"));
  // The node refuses a link even as the thing to delete, whereas RemoveInUserSpace, given the
  // link's own path, removes it.
  EXPECT_FALSE(Write("link", "delete", "").error.ok());
  EXPECT_FALSE(Write("link/keep", "overwrite", "gone").error.ok());
  EXPECT_EQ(Slurp(space_.path() + "/outside/keep"), "k");
}

// An empty name is refused while the node is being built, so nothing runs and no file is touched.
TEST_F(WriteFileTest, BuildingNeedsAFileName) {
  auto d = Describe("write-file", Json{{"filename", ""}, {"operation", "overwrite"}});
  EXPECT_EQ(BuildError(RowOf(file::FileApps(), "write-file"), d),
            "App Name:node one,Template: write-file,error:filename is required");
}

// Writers of one name pass one at a time: the file is exactly one of the contents.
void ParallelOverwritesLeaveOneContent(WriteFileTest* t, const std::function<base::RunResult(std::string)>& write,
                                       const std::string& path) {
  std::vector<std::string> contents;
  // Each content has its own letter and length, from 1 byte of a to 6980 of h. A mix of two
  // writers, or a short text with the tail of a longer one behind it, therefore equals none of
  // them.
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(1 + i * 997, static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  // Each thread keeps its own copy of c and shares write by reference, which stays valid because
  // the threads are joined before the function returns.
  for (const auto& c : contents) threads.emplace_back([&, c] { EXPECT_TRUE(write(c).error.ok()); });
  for (auto& th : threads) th.join();
  std::string got = Slurp(path);
  EXPECT_NE(std::find(contents.begin(), contents.end(), got), contents.end()) << got.size();
  (void)t;
}

TEST_F(WriteFileTest, ParallelOverwritesInProcess) {
  ParallelOverwritesLeaveOneContent(
      this, [&](std::string c) { return Write("same.txt", "overwrite", c); }, Folder() + "/same.txt");
}

TEST_F(WriteFileTest, ParallelOverwritesThroughRedis) {
  // SetUp has already opened a store without Redis, so that one is closed first.
  CloseStore();
  Open(true);
  ParallelOverwritesLeaveOneContent(
      this, [&](std::string c) { return Write("same.txt", "overwrite", c); }, Folder() + "/same.txt");
  EXPECT_EQ(Redis({"EXISTS", "write-file/same.txt"}).integer, 0) << "every lock was released";
}

}  // namespace
}  // namespace vireon::apps::testing
