/*
 * Checks the file helpers: copying, existence, path cleaning, finding the running program,
 * downloading, unpacking gzip archives, creating files and redacting URLs. Tests that touch the
 * disk work mostly in a temporary folder, and several compare a full listing so that leftover or
 * half-written files show up. Downloads go to a local fake HTTP server, and archives are built on
 * the spot with libarchive. Some tests change process-wide state (PATH, the working folder, the
 * program path) and must put it back, because later tests in the same process would see it.
 */
#include "utils/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "testing/fake_http.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vireon::utils {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// Names are relative to `dir` and include subfolders at any depth, so comparing the whole set also
// catches entries nobody expected.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.insert(fs::relative(e.path(), dir).string());
  }
  return names;
}

TEST(CopyFileTest, ReplacesTheDestination) {
  TempDir dir;
  // 70,000 bytes is more than 64 KiB, so a copy through a buffer of that size or smaller needs
  // several rounds.
  std::string src = dir.Write("src", std::string(70000, 's'));
  std::string dst = dir.Write("dst", "old content that is longer than nothing");
  auto n = CopyFile(src, dst);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 70000);
  EXPECT_EQ(ReadFile(dst), std::string(70000, 's'));
  EXPECT_EQ(*CopyFile(src, dir.File("new")), 70000);
  // Opening the destination with truncation before noticing that both paths are one file would
  // empty the source.
  EXPECT_EQ(*CopyFile(src, src), 70000);  // onto itself: the content survives
  EXPECT_EQ(ReadFile(src), std::string(70000, 's'));
}

TEST(CopyFileTest, BadSourceLeavesTheDestination) {
  TempDir dir;
  std::string dst = dir.Write("dst", "keep");
  fs::create_directory(dir.File("folder"));
  // The source has to be checked before the destination is opened for writing, or "keep" would
  // already be gone when the error is returned.
  auto r = CopyFile(dir.File("folder"), dst);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), dir.File("folder") + " is not a regular file");
  EXPECT_EQ(ReadFile(dst), "keep");

  r = CopyFile(dir.File("missing"), dst);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "stat " + dir.File("missing") + ": no such file or directory");
  EXPECT_EQ(ReadFile(dst), "keep");
}

TEST(ExistsTest, Cases) {
  TempDir dir;
  std::string file = dir.Write("f", "x");
  fs::create_symlink(file, dir.File("link"));
  // The link itself exists but its target does not. Exists follows links, so the answer is about
  // the target.
  fs::create_symlink(dir.File("gone"), dir.File("dangling"));
  EXPECT_TRUE(Exists(file));
  EXPECT_TRUE(Exists(dir.path()));
  EXPECT_TRUE(Exists(dir.File("link")));
  EXPECT_FALSE(Exists(dir.File("dangling")));
  EXPECT_FALSE(Exists(dir.File("missing")));
  EXPECT_FALSE(Exists(""));
}

TEST(PathTest, GetFilenameAndCleanPath) {
  const std::pair<std::string, std::string> names[] = {
      {"a/b/c.txt", "c.txt"}, {"c.txt", "c.txt"}, {"a/b/", ""}, {"/x", "x"}, {"", ""}};
  // A path ending in a slash has an empty filename, not the name of its last folder.
  for (const auto& [path, want] : names) EXPECT_EQ(GetFilename(path), want) << path;
  // Cleaning works on the text alone. In "a/../../x" the first .. cancels a and the second has
  // nothing left to cancel, so it stays; directly under the root it is dropped instead. A path
  // that cancels out entirely becomes ".".
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},        {"./", "."},          {".//x", "x"},    {"a//b/./c", "a/b/c"},
      {"a/../../x", "../x"}, {"/../x", "/x"}, {"/a/b/..", "/a"}, {"../../a", "../../a"},
      {"a/..", "."},    {"/", "/"}};
  for (const auto& [path, want] : clean) EXPECT_EQ(CleanPath(path), want) << path;
}

class ExecutablePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds real/prog and a symlink links/prog to it, so the tests can tell the folder a program
    // was called through from the folder it really lies in.
    real_ = dir_.path() + "/real";
    fs::create_directories(real_);
    dir_.Write("real/prog", "#!/bin/sh\n");
    ::chmod((real_ + "/prog").c_str(), 0755);
    fs::create_directories(dir_.File("links"));
    fs::create_symlink(real_ + "/prog", dir_.File("links/prog"));
  }
  void TearDown() override { SetProgramPath(""); }  // back to the kernel's answer

  TempDir dir_;
  std::string real_;
};

TEST_F(ExecutablePathTest, AbsolutePathKeepsLinks) {
  SetProgramPath(dir_.File("links/prog"));
  // The two functions differ on links: this one keeps the folder as given, while the next resolves
  // the link and answers with real/.
  EXPECT_EQ(*GetExecutableFilePath(), dir_.File("links"));
  EXPECT_EQ(GetCurrentAbPathByExecutable(), fs::canonical(real_).string());
}

TEST_F(ExecutablePathTest, RelativeAndLookedUpPaths) {
  std::string cwd = fs::current_path().string();
  // A path with a slash is joined to the working folder and cleaned, without a PATH search or a
  // check that the program exists.
  SetProgramPath("./sub/../bin/prog");
  EXPECT_EQ(*GetExecutableFilePath(), cwd + "/bin");
  EXPECT_EQ(GetCurrentAbPathByExecutable(), "");  // nothing there to resolve

  // getenv gives null when PATH is unset, so it must be tested before a string is built from it.
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", (dir_.File("none") + ":" + dir_.File("links")).c_str(), 1);
  SetProgramPath("prog");
  // The first PATH folder does not exist and must be skipped. The second call runs with a PATH
  // that cannot find the program, so an equal answer shows that the first result was kept.
  // SetProgramPath must discard such a result, as this test sets two paths in turn.
  auto folder = GetExecutableFilePath();
  ::setenv("PATH", "/nowhere", 1);
  auto cached = GetExecutableFilePath();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(*folder, dir_.File("links"));
  EXPECT_EQ(*cached, dir_.File("links"));
}

TEST_F(ExecutablePathTest, UnknownProgramAndKernelFallback) {
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nowhere", 1);
  SetProgramPath("no-such-program-here");
  auto r = GetExecutableFilePath();
  ::setenv("PATH", saved.c_str(), 1);
  // PATH is already restored here, because a failing ASSERT leaves the test at once and would skip
  // any later clean-up.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "cannot find executable path");

  SetProgramPath("");
  // With the program path cleared, the folder comes from the kernel's link to the running binary.
  EXPECT_EQ(*GetExecutableFilePath(), fs::canonical("/proc/self/exe").parent_path().string());
}

TEST_F(ExecutablePathTest, ResolvingWithoutAPathEndsTheProcess) {
  // The block runs in a child process, so its PATH and program path do not reach the other tests.
  EXPECT_EXIT(
      {
        ::setenv("PATH", "/nowhere", 1);
        SetProgramPath("no-such-program-here");
        GetCurrentAbPathByExecutable();
      },
      ::testing::ExitedWithCode(2), "");  // the fatal line goes to the process log
}

// ---- DownLoad ---------------------------------------------------------------------------

TEST(DownLoadTest, SavesTheBodyAndAnswersTheFilenameHeader) {
  // The redirect carries a filename of its own, which must not win over the one in the final
  // answer. The header is spelled "Filename" in one reply and "filename" in the other, and the
  // padded value must come back trimmed.
  testing::FakeHttpServer server([](const testing::HttpRequest& req) {
    if (req.path == "/moved") return testing::HttpResponse{302, {{"Location", "/file"}, {"filename", "wrong"}}, ""};
    return testing::HttpResponse{200, {{"Filename", " tool.tar.gz "}}, "payload"};
  });
  TempDir dir;
  std::string path = dir.Write("out", "previous");
  auto r = DownLoad(server.Url("/file"), path);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, "tool.tar.gz");
  EXPECT_EQ(ReadFile(path), "payload");

  r = DownLoad(server.Url("/moved"), dir.File("second"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, "tool.tar.gz");  // the header of the final answer
  EXPECT_EQ(ReadFile(dir.File("second")), "payload");

  auto requests = server.requests();
  // One request for the first download and two for the second: /moved, then /file after the
  // redirect.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[2].path, "/file");
  // The listing would also reveal a temporary file left beside the targets.
  EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"out", "second"}));
}

TEST(DownLoadTest, FailuresLeaveNoFile) {
  testing::FakeHttpServer server([](const testing::HttpRequest&) {
    return testing::HttpResponse{404, {{"filename", "x"}}, "not found page"};
  });
  TempDir dir;
  std::string kept = dir.Write("kept", "old");
  // An error status must be noticed before the target is replaced, or the error page would
  // overwrite "old".
  auto r = DownLoad(server.Url("/missing"), kept);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("404"), std::string::npos) << r.status().message();
  EXPECT_EQ(ReadFile(kept), "old");

  EXPECT_FALSE(DownLoad(server.Url("/missing"), dir.File("new")).ok());
  // In turn: a port with no server expected behind it, a scheme other than HTTP, and a target
  // whose parent folders are missing and must not be created.
  EXPECT_FALSE(DownLoad("http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/",
                        dir.File("new")).ok());
  EXPECT_FALSE(DownLoad("file://" + kept, dir.File("new")).ok());
  EXPECT_FALSE(DownLoad(server.Url("/x"), dir.File("no/such/folder/f")).ok());
  EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"kept"});
}

// ---- Unzip ------------------------------------------------------------------------------

struct ArchiveWriterFree {
  // Lets unique_ptr release the libarchive handle on early returns too, such as a failed ASSERT.
  void operator()(archive* a) const { archive_write_free(a); }
};

// Returns void because gtest's ASSERT macros need that. A failure leaves only this helper, not the
// calling test.
void WriteArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                  bool gzip = true) {
  std::unique_ptr<archive, ArchiveWriterFree> a(archive_write_new());
  if (gzip) archive_write_add_filter_gzip(a.get());
  archive_write_set_format_ustar(a.get());
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, name.c_str());
    // The tar header goes out ahead of the data and states its length, so the size must be set
    // before archive_write_header.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    // A trailing slash in the name is how a test asks for a folder entry.
    archive_entry_set_filetype(e, name.ends_with("/") ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, 0644);
    ASSERT_EQ(archive_write_header(a.get(), e), ARCHIVE_OK) << name;
    archive_write_data(a.get(), content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes it, so the file is complete before Unzip
  // reads it.
  archive_write_close(a.get());
}

class UnzipTest : public ::testing::Test {
 protected:
  std::string Archive(const std::vector<std::pair<std::string, std::string>>& entries,
                      bool gzip = true) {
    // The name is fixed, so a second call in one test overwrites the first archive.
    std::string path = dir_.File("a.tar.gz");
    WriteArchive(path, entries, gzip);
    return path;
  }
  std::string Dest() const { return dir_.File("dest") + "/"; }
  void SetUp() override { fs::create_directory(dir_.File("dest")); }

  TempDir dir_;
};

TEST_F(UnzipTest, WritesFilesAndTheirFolders) {
  // "/x" must land under the destination instead of at the file system root, and "a//b/./c" as
  // a/b/c. Parent folders have no entries of their own here, so Unzip has to create them.
  auto s = Unzip(Archive({{"bin/tool", "T"}, {"static/index.html", "<h1>"}, {"/x", "abs"},
                          {"a//b/./c", "c"}}),
                 Dest());
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ReadFile(Dest() + "bin/tool"), "T");
  EXPECT_EQ(ReadFile(Dest() + "static/index.html"), "<h1>");
  EXPECT_EQ(ReadFile(Dest() + "x"), "abs");
  EXPECT_EQ(Listing(Dest()), (std::set<std::string>{"bin", "bin/tool", "static", "static/index.html",
                                                     "x", "a", "a/b", "a/b/c"}));
}

TEST_F(UnzipTest, RelativePrefixOfTheWorkingFolder) {
  std::string cwd = fs::current_path().string();
  // The working folder belongs to the whole process, so it is switched back before the first
  // ASSERT can leave the test.
  fs::current_path(dir_.File("dest"));
  Status s = Unzip(Archive({{"bin/tool", "T"}, {"/y", "Y"}}), "./");
  fs::current_path(cwd);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Listing(Dest()), (std::set<std::string>{"bin", "bin/tool", "y"}));
}

TEST_F(UnzipTest, RefusesEntriesLeavingTheFolder) {
  // All three names clean to "../x", one level above dest. The last two begin inside the folder,
  // so looking only for a leading ".." would let them through.
  for (const std::string bad : {"../x", "a/../../x", "a/b/../../../x"}) {
    // Clears what an earlier round may have left, so the check below speaks for this name alone.
    fs::remove_all(dir_.File("x"));
    Status s = Unzip(Archive({{"first", "1"}, {bad, "evil"}, {"later", "2"}}), Dest());
    EXPECT_FALSE(s.ok()) << bad;
    EXPECT_FALSE(Exists(dir_.File("x"))) << bad;
    EXPECT_TRUE(Exists(Dest() + "first")) << bad;  // written before the failure
    EXPECT_FALSE(Exists(Dest() + "later")) << bad;
  }
}

TEST_F(UnzipTest, MultiByteFolderNames) {
  // The literal is split because a hex escape takes in every hex digit that follows, and the "e"
  // of "es" would be read as part of \xa9.
  std::string name = "donn\xc3\xa9" "es/\xe6\x8a\xa5\xe5\x91\x8a/f.txt";
  ASSERT_TRUE(Unzip(Archive({{name, "F"}}), Dest()).ok());
  EXPECT_EQ(ReadFile(Dest() + name), "F");
  EXPECT_EQ(Listing(Dest()), (std::set<std::string>{"donn\xc3\xa9" "es", "donn\xc3\xa9" "es/\xe6\x8a\xa5\xe5\x91\x8a", name}));
}

TEST_F(UnzipTest, FailsBeforeWritingWhenNotGzip) {
  // A valid tar without gzip is refused as well: the compression is required, not detected.
  EXPECT_FALSE(Unzip(Archive({{"f", "x"}}, /*gzip=*/false), Dest()).ok());
  EXPECT_FALSE(Unzip(dir_.Write("plain.txt", "just some text, not an archive"), Dest()).ok());
  EXPECT_FALSE(Unzip(dir_.File("missing.tar.gz"), Dest()).ok());
  EXPECT_TRUE(Listing(Dest()).empty());
}

TEST_F(UnzipTest, FolderEntryStops) {
  // Unzip takes regular files only: a folder entry ends the run with an error, so the file after
  // it is not written.
  EXPECT_FALSE(Unzip(Archive({{"d/", ""}, {"d/f", "x"}}), Dest()).ok());
  EXPECT_FALSE(Exists(Dest() + "d/f"));
}

TEST(CreateFileTest, MakesFoldersAndTruncates) {
  TempDir dir;
  std::string path = dir.File("a/b/c.txt");
  {
    // Leaving this scope closes the handle and flushes the text, so the second CreateFile has real
    // content to truncate.
    auto f = CreateFile(path);
    ASSERT_TRUE(f.ok()) << f.status().message();
    std::fputs("long text", f->get());
  }
  { ASSERT_TRUE(CreateFile(path).ok()); }
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(fs::status(dir.File("a")).permissions() & fs::perms::owner_all, fs::perms::owner_all);
  dir.Write("plain", "x");
  // "plain" is a file, so no folder can be made there and the call must report an error.
  EXPECT_FALSE(CreateFile(dir.File("plain/under")).ok());
}

}  // namespace
}  // namespace vireon::utils

namespace vireon::utils {
namespace {

TEST(RedactUrl, SecretsNeverShow) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://api.telegram.org/file/bot123456:AAE-secret/docs/a.pdf", "https://api.telegram.org/file/bot***/docs/a.pdf"},
      {"https://user:pw@example.test/a?token=x#frag", "https://example.test/a"},
      {"http://example.test/bots/list", "http://example.test/bots/list"},
  };
  // A bot token in the path is masked while the rest of the path stays. User info, query and
  // fragment are cut entirely. The last case guards against matching too much: "bots" starts like
  // a token segment but must stay as it is.
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace vireon::utils
