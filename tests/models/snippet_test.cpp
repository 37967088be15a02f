/*
 * Checks that a user's code snippets stay the same in two places, a database row and a file at
 * root/user/name. The fixture opens a store, fixes the clock and the time zone and points the
 * snippet root into a temporary folder, so timestamps and paths can be compared exactly. Tests go
 * through the add, update, delete and list calls, or change files behind the store's back and run
 * a sync pass, then read row and file separately. The sync cases need a file's modification time
 * set after its content and before the pass.
 */
#include "models/snippet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/lock/lock.h"
#include "storage/init.h"
#include "testing/fake_clock.h"
#include "testing/store_fixture.h"
#include "utils/crypto.h"

namespace vireon::models {
namespace {

namespace fs = std::filesystem;

// 2024-05-01 15:04:05 in Shanghai.
const utils::TimePoint kT0 = utils::TimePoint(std::chrono::seconds(1714547045));

// A file that cannot be opened reads as an empty string, so a match with non-empty content also
// proves that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses lstat, so a link reports its own bits and not its target's; the mask drops the file type
// and keeps the permission and special bits.
unsigned Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets a whole second with no fraction, since the pass compares seconds. A failed assertion leaves
// just this helper, and the calling test runs on.
void SetMtime(const std::string& path, int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class SnippetTest : public ::testing::TestWithParam<vireon::testing::StoreSide>,
                    protected vireon::testing::StoreFixture {
 protected:
  void SetUp() override {
    // Snippet models are registered after the storage models, and not at all when those fail; the
    // lambda then returns the first failure.
    OpenStore(GetParam(), {.register_models = [] {
                             if (Status s = storage::RegisterStorageModels(); !s.ok()) return s;
                             return RegisterSnippetModels();
                           },
                           .db_prefix = "snippet",
                           .redis_locks = true});
    // Set before a test writes its first row, so rows are stamped 15:04:05 until the test advances
    // the clock.
    clock_.Set(kT0);
    SetSnippetRoot(dir_.path() + "/snippet");
  }
  void TearDown() override {
    // The root is set outside the fixture's own members, so it is cleared here and does not
    // outlive the test's temporary folder.
    SetSnippetRoot("");
    CloseStore();
  }
  std::string Root() const { return dir_.path() + "/snippet"; }
  std::string File(const std::string& user, const std::string& name) const { return Root() + "/" + user + "/" + name; }
  // Reports a failed lookup and hands back an empty snippet, so the caller's comparisons fail
  // instead of dereferencing an error.
  CodeSnippet Row(const std::string& user, const std::string& name) {
    auto s = GetSnippetByFilepath(user, File(user, name));
    EXPECT_TRUE(s.ok()) << user << "/" << name << ": " << s.status().message();
    return s.ok() ? *s : CodeSnippet{};
  }
  int64_t Add(const std::string& user, const std::string& name, const std::string& code) {
    auto id = AddSnippet(user, name, "python", code);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : 0;
  }

  vireon::testing::ScopedTimeZone tz_{"Asia/Shanghai"};
  // Must stay declared before scoped_, which is built from it: members are destroyed in reverse
  // order, so the clock outlives its user.
  vireon::testing::FakeTimeSource clock_;
  vireon::testing::ScopedTimeSource scoped_{clock_};
};

TEST_P(SnippetTest, EditsKeepRowAndFileInStep) {
  const int64_t id = Add("alice", "a.py", "print(1)");
  CodeSnippet s = Row("alice", "a.py");
  EXPECT_EQ(s.Id, id);
  EXPECT_EQ(s.Md5, utils::MD5("print(1)"));
  EXPECT_EQ(s.Filepath, File("alice", "a.py"));
  // The first 19 characters are the date and time down to the second; a stored fraction would not
  // disturb the comparison.
  EXPECT_EQ(s.CreateAt.substr(0, 19), "2024-05-01 15:04:05") << "written by the store, local time";
  EXPECT_EQ(Slurp(s.Filepath), "print(1)");
  EXPECT_EQ(Mode(s.Filepath), 0644u);
  EXPECT_EQ(Mode(Root() + "/alice"), 0755u);

  auto again = AddSnippet("alice", "a.py", "python", "x");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message(), "repeated filename, please use other filename");
  EXPECT_TRUE(AddSnippet("bob", "a.py", "python", "bob's").ok()) << "another user's folder";

  // Names that are not one plain element, or whose path passes the column's 200 characters.
  const std::string long_name(200 - (File("alice", "").size()) + 1, 'x');
  // The NUL case passes its length: built from the literal alone, the string would stop at the NUL
  // and become "a", an acceptable name.
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("a\\b"), std::string("a\0b", 3), long_name}) {
    EXPECT_FALSE(AddSnippet("alice", bad, "python", "x").ok()) << bad;
    EXPECT_FALSE(UpdateSnippet(id, bad, "python", "x", "alice").ok()) << bad;
  }
  // Dropping one letter lands on the limit. If the folder prefix with its last slash has 40
  // characters, long_name has 200 - 40 + 1 = 161 letters and its path 201; the shortened name
  // gives 200.
  EXPECT_TRUE(AddSnippet("alice", long_name.substr(1), "", "fits").ok()) << "exactly 200";
  EXPECT_FALSE(AddSnippet(".", "a.py", "", "x").ok()) << "a refused user name";
  EXPECT_FALSE(AddSnippet("12345", "a.py", "", "x").ok());
  EXPECT_EQ(Slurp(File("alice", "a.py")), "print(1)");

  // Changes: the same name rewrites the file, a rename moves it, a taken name changes nothing.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(UpdateSnippet(id, "a.py", "python", "print(2)", "alice").ok());
  EXPECT_EQ(Slurp(File("alice", "a.py")), "print(2)");
  EXPECT_EQ(Row("alice", "a.py").UpdateAt.substr(0, 19), "2024-05-01 15:04:10");
  ASSERT_TRUE(UpdateSnippet(id, "b.py", "python", "print(3)", "alice").ok());
  EXPECT_FALSE(fs::exists(File("alice", "a.py")));
  EXPECT_EQ(Slurp(File("alice", "b.py")), "print(3)");
  EXPECT_EQ(Row("alice", "b.py").Md5, utils::MD5("print(3)"));
  const int64_t other = Add("alice", "c.py", "c");
  // The first snippet was renamed to b.py above, so this rename collides with it; both files must
  // keep their content.
  EXPECT_FALSE(UpdateSnippet(other, "b.py", "python", "clobber", "alice").ok());
  EXPECT_EQ(Slurp(File("alice", "b.py")), "print(3)");
  EXPECT_EQ(Slurp(File("alice", "c.py")), "c");
  EXPECT_TRUE(UpdateSnippet(id, "b.py", "", "x", "bob").IsNotFound()) << "another user's id";
  EXPECT_TRUE(GetSnippet(id, "bob").status().IsNotFound());

  // Deleting: another user's ids count nothing; the user's go with their files.
  auto none = DeleteSnippet("bob", {id, other});
  // Ids owned by somebody else are not an error: the call succeeds with a count of 0, as it does
  // for an empty list.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(*DeleteSnippet("alice", {}), 0);
  auto two = DeleteSnippet("alice", {id, other});
  ASSERT_TRUE(two.ok()) << two.status().message();
  EXPECT_EQ(*two, 2);
  EXPECT_FALSE(fs::exists(File("alice", "b.py")));
  EXPECT_FALSE(fs::exists(File("alice", "c.py")));
  EXPECT_EQ(Slurp(File("bob", "a.py")), "bob's");
}

// Keywords are matched literally and without regard to case: "_" and "%" are SQL LIKE wildcards
// and, unescaped, would match all five names. The clock is not advanced between the inserts, and
// the expected order is the reverse of insertion.
TEST_P(SnippetTest, ListsByKeywordAndLanguage) {
  for (const char* name : {"a_b.py", "axb.py", "100%.py", "Main.go", "x.js"}) {
    ASSERT_TRUE(AddSnippet("alice", name, SnippetLanguage(name), "x").ok()) << name;
  }
  // Bob's row shares a name with one of alice's, so a query that ignored the user would return a
  // sixth row for the empty keyword.
  ASSERT_TRUE(AddSnippet("bob", "a_b.py", "python", "x").ok());
  struct Case {
    std::string keyword, language;
    int64_t limit, offset;
    std::vector<std::string> want;
    // Counts the matches before limit and offset: the "python" case skips 100%.py, returns axb.py
    // alone and still reports 3.
    int64_t total;
  } cases[] = {
      {"", "", 20, 0, {"x.js", "Main.go", "100%.py", "axb.py", "a_b.py"}, 5},
      {"_", "", 20, 0, {"a_b.py"}, 1},
      {"%", "", 20, 0, {"100%.py"}, 1},
      {"MAIN", "", 20, 0, {"Main.go"}, 1},
      {"", "go_vm", 20, 0, {"Main.go"}, 1},
      {"", "python", 1, 1, {"axb.py"}, 3},
      {"nothing", "", 20, 0, {}, 0},
  };
  for (const Case& c : cases) {
    auto page = GetCodeSnippets("alice", c.keyword, c.language, c.limit, c.offset);
    ASSERT_TRUE(page.ok()) << page.status().message();
    std::vector<std::string> names;
    for (const auto& s : page->list) names.push_back(s.Filename);
    EXPECT_EQ(names, c.want) << c.keyword << " " << c.language;
    EXPECT_EQ(page->total, c.total) << c.keyword << " " << c.language;
  }
}

// One pass against the state each case leaves: rows and files compared by MD5, then by whole
// seconds (the row's time as the store wrote it, the file's modification time).
TEST_P(SnippetTest, SyncReconcilesBothWays) {
  // The second at which the rows below are stamped, equal to kT0; each case's mtime is an offset
  // from it.
  const int64_t t0 = 1714547045;
  struct Case {
    const char* name;
    const char* file;   // the file's content before the pass; nullptr: no file
    int64_t mtime;      // relative to the row's time
    const char* row_after;
    const char* file_after;  // nullptr: still no file
  } cases[] = {
      {"same.py", "code", 50, "code", "code"},         // newer but unchanged: nothing written
      {"tie.py", "edited", 0, "code", "code"},         // the same second: the row wins
      {"disk.py", "edited", 1, "edited", "edited"},    // the file is newer
      {"row.py", "edited", -1, "code", "code"},        // the row is newer
      {"gone.py", nullptr, 0, "code", "code"},         // a missing file is written out
  };
  for (const Case& c : cases) {
    Add("alice", c.name, "code");
    const std::string path = File("alice", c.name);
    if (c.file) {
      // The temporary stream closes at the end of this statement. It has to be closed before
      // SetMtime, because a later flush would replace the chosen time with the real one.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
      SetMtime(path, t0 + c.mtime);
    } else {
      fs::remove(path);
    }
  }
  // A link at a row's path is left alone; a missing owner folder is not made.
  Add("alice", "link.py", "code");
  dir_.Write("outside.py", "outside");
  fs::remove(File("alice", "link.py"));
  fs::create_symlink(dir_.File("outside.py"), File("alice", "link.py"));
  Add("carol", "c.py", "code");
  // Carol's row now has no folder to be written into, which makes the passes below return an
  // error.
  fs::remove_all(Root() + "/carol");

  // Files dropped in: imported for their folder's user when nobody has that row.
  Add("alice", "a.py", "alice's");
  // A directory inside a user's folder is not a snippet and must not get a row.
  fs::create_directories(Root() + "/bob/sub");
  dir_.Write("snippet/bob/a.py", "bob's");
  dir_.Write("snippet/bob/notes.txt", "n");
  dir_.Write("snippet/bob/x.cpp", "c");
  dir_.Write("snippet/bob/.vireon-tmp-half", "half");
  fs::create_symlink(dir_.File("outside.py"), Root() + "/bob/dropped-link.py");
  dir_.Write("snippet/12345/a.py", "a numeric account's");
  // The folder name alone takes 200 characters, so the file's path cannot fit the column and no
  // row is made.
  dir_.Write("snippet/" + std::string(200, 'y') + "/a.py", "too long");

  // Moves the store's time away from the rows' own, so a row rewritten by the pass can be told
  // from an untouched one. The pass's status is dropped because carol's row makes it fail while
  // the other files are still handled.
  clock_.Advance(std::chrono::seconds(100));
  (void)SyncCodeSnippetUnlocked();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeSnippet s = Row("alice", c.name);
    EXPECT_EQ(s.Code, c.row_after);
    EXPECT_EQ(s.Md5, utils::MD5(c.row_after));
    EXPECT_EQ(Slurp(File("alice", c.name)), c.file_after);
  }
  struct stat st {};
  ASSERT_EQ(::stat(File("alice", "same.py").c_str(), &st), 0);
  // A rewrite, even with equal content, would have replaced this chosen modification time.
  EXPECT_EQ(st.st_mtime, t0 + 50) << "no write";
  EXPECT_EQ(Row("alice", "same.py").UpdateAt.substr(0, 19), "2024-05-01 15:04:05");
  // The pass wrote this row at its own time, 15:04:05 plus 100 seconds, and not at the file's
  // modification time of 15:04:06.
  EXPECT_EQ(Row("alice", "disk.py").UpdateAt.substr(0, 19), "2024-05-01 15:05:45");
  EXPECT_TRUE(fs::is_symlink(File("alice", "link.py")));
  EXPECT_EQ(Slurp(dir_.File("outside.py")), "outside");
  EXPECT_FALSE(fs::exists(Root() + "/carol"));

  EXPECT_EQ(Row("bob", "a.py").Code, "bob's");
  EXPECT_EQ(Row("bob", "a.py").Language, "python");
  EXPECT_EQ(Row("bob", "notes.txt").Language, "");
  EXPECT_EQ(Row("bob", "x.cpp").Language, "cpp");
  EXPECT_EQ(Row("alice", "a.py").Code, "alice's");
  for (const char* skipped : {"sub", ".vireon-tmp-half", "dropped-link.py"}) {
    EXPECT_TRUE(GetSnippetByFilepath("bob", File("bob", skipped)).status().IsNotFound()) << skipped;
  }
  // The total also catches rows that no lookup here asks for, such as ones made for the numeric or
  // the overlong folder.
  auto all = db_->QueryRow("SELECT COUNT(*) FROM code_snippet");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)[0].Int(), 11) << "5 cases, the link, carol's, alice's a.py and bob's three";

  // A second pass finds everything in step (carol's file still cannot be written: its error).
  clock_.Advance(std::chrono::seconds(100));
  // By now the clock stands at 15:07:25, so an unchanged 15:05:45 on disk.py shows that equal MD5s
  // stop a second write.
  EXPECT_FALSE(SyncCodeSnippetUnlocked().ok());
  EXPECT_EQ(Row("alice", "disk.py").UpdateAt.substr(0, 19), "2024-05-01 15:05:45");
}

TEST_P(SnippetTest, APassWithoutTheLockChangesNothing) {
  Add("alice", "a.py", "code");
  std::ofstream(File("alice", "a.py"), std::ios::trunc) << "edited";
  // Ten seconds newer than the row, so a pass that did run would take the edit; an unchanged row
  // then proves that it was skipped.
  SetMtime(File("alice", "a.py"), 1714547045 + 10);
  // Uses the lock name the pass itself competes for, under a different owner. While it is held,
  // SyncCodeSnippet returns success without reconciling; after the release the same call picks up
  // the edit.
  auto elsewhere = lock::NewDistributedLock(lock::DefaultLockKind(), "SyncCodeSnippet", "10.0.0.9-other", 600, false);
  ASSERT_TRUE(elsewhere->TryLock().held);
  EXPECT_TRUE(SyncCodeSnippet().ok());
  EXPECT_EQ(Row("alice", "a.py").Code, "code");
  ASSERT_TRUE(elsewhere->UnLock().ok());
  EXPECT_TRUE(SyncCodeSnippet().ok());
  EXPECT_EQ(Row("alice", "a.py").Code, "edited");
}

VIREON_STORE_SIDES(SnippetTest);

}  // namespace
}  // namespace vireon::models
