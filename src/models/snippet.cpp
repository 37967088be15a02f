/*
 * Keeps users' code snippets in two places, as rows of code_snippet and as files at
 * root/user/filename, and brings the two back in line. Adding and updating write the row first,
 * then write the file from the row read back by its id. SnippetPath derives the path from user and
 * name, and a row whose stored path differs from it is not written to disk. The sync pass compares
 * contents by MD5, lets the later of file and row win, then imports files that have no row. The
 * root folder is process-wide state under its own mutex, and SyncCodeSnippet runs the pass under a
 * distributed lock.
 */
#include "models/snippet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "global/identity.h"
#include "models/store_common.h"
#include "models/user.h"
#include "pkg/lock/lock.h"
#include "storage/model.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/files_at.h"
#include "utils/logger.h"
#include "utils/timefmt.h"

namespace vireon::models {
namespace {

using storage::Param;

constexpr size_t kFilepathChars = 200;  // the column's size, in characters
// A medium text column holds up to 16 MiB.
constexpr int64_t kMaxSnippetBytes = (16ll << 20) - 1;
// The columns of the reads that end in SnippetFromRow, which takes them by name, so a field added
// there must be added here too. desc is quoted because it is a reserved word in SQL.
constexpr const char* kSnippetColumns =
    "id, user, filename, language, `desc`, filepath, md5, code, create_at, update_at";

// Guards RootSetting, whose reference may be used only while this is held.
std::mutex root_mu;
// A function-local static is built at its first use, so setting the root during start-up does not
// depend on the order of static initialisation.
std::string& RootSetting() {
  static std::string root;
  return root;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per character: "é.py" has
// 5 bytes and counts 4.
size_t Utf8Chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// One path element: not "", "." or "..", no "/" or "\".
bool OneElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

// What a snippet's name must be: one element, without control characters (nor NUL).
bool PlainName(std::string_view name) { return OneElement(name) && !utils::HasControlCharacter(name); }

CodeSnippet SnippetFromRow(const storage::Row& r) {
  CodeSnippet s;
  s.Id = r.Int("id");
  s.User = r.Text("user");
  s.Filename = r.Text("filename");
  s.Language = r.Text("language");
  s.Desc = r.Text("desc");
  s.Filepath = r.Text("filepath");
  s.Md5 = r.Text("md5");
  s.Code = r.Text("code");
  s.CreateAt = r.Text("create_at");
  s.UpdateAt = r.Text("update_at");
  return s;
}

// A stored time read by the rule it was written by (local time of the process), in Unix
// seconds; 0 when unreadable.
int64_t StoredSeconds(std::string text) {
  // Accepts both "2024-05-01 10:20:30" and "2024-05-01T10:20:30.123": the T becomes a space, and
  // the cut at 19 characters drops fractions and any zone.
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  auto t = utils::ParseLocalTime(text.substr(0, 19));
  if (!t.ok()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// The condition is joined into the SQL as text, so it must be a fixed string with question marks;
// values go through params. A missing row comes back as an error status, not as an empty snippet.
Result<CodeSnippet> QueryOne(const std::string& where, const std::vector<Param>& params) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow(
      std::string("SELECT ") + kSnippetColumns + " FROM code_snippet WHERE " + where + " LIMIT 1",
      params);
  if (!r.ok()) return r.status();
  return SnippetFromRow(*r);
}

// Both times come from one reading of the clock, so a new row starts with them equal. The unique
// key on filepath refuses a second row of the same path, even when two callers passed AddSnippet's
// check at once.
Result<int64_t> InsertRow(const CodeSnippet& s) {
  auto db = Db();
  if (!db.ok()) return db.status();
  const std::string now = NowText();
  auto r = (*db)->Exec(
      "INSERT INTO code_snippet (user, filename, language, `desc`, filepath, md5, code, create_at, update_at) "
      "VALUES (?,?,?,?,?,?,?,?,?)",
      {s.User, s.Filename, s.Language, s.Desc, s.Filepath, s.Md5, s.Code, now, now});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

// Every column of the row; the update time is now, the creation time kept.
Status UpdateRow(const CodeSnippet& s) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // The row is picked by id alone, so the caller settles whose it is. The creation time is cut to
  // its first 19 characters, date and time to the second; an empty one becomes now.
  auto r = (*db)->Exec(
      "UPDATE code_snippet SET user=?, filename=?, language=?, `desc`=?, filepath=?, md5=?, code=?, create_at=?, "
      "update_at=? WHERE id=?",
      {s.User, s.Filename, s.Language, s.Desc, s.Filepath, s.Md5, s.Code,
       s.CreateAt.empty() ? NowText() : s.CreateAt.substr(0, 19), NowText(), s.Id});
  if (!r.ok()) return r.status();
  return {};
}

// The user's folder below the root (made 0755 when asked), reached without following a link.
Result<utils::UniqueFd> OpenUserFolder(const std::string& user, bool make) {
  // mkdir makes one level only, so a missing parent of the root is an error. The user's folder is
  // then opened relative to the root's descriptor, and callers work on names inside the descriptor
  // returned.
  const std::string root = SnippetRoot();
  if (make && ::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return utils::ErrnoStatus("mkdir", root);
  auto dir = utils::OpenFolder(root);
  if (!dir.ok()) return dir.status();
  return utils::OpenSubFolder(dir->get(), user, make, root + "/" + user);
}

// The row's file must be the one its user and name give under the root.
Status CheckRowPath(const CodeSnippet& s) {
  // The path is computed again from the present root. A row stored as "/old/snippet/bob/a.py"
  // fails here once the root is "/new/snippet", and so does one whose name SnippetPath refuses.
  auto path = SnippetPath(s.User, s.Filename);
  if (!path.ok()) return path.status();
  if (*path != s.Filepath) return Status::Error("snippet " + s.Filepath + " is not " + *path);
  return {};
}

// Replaces the file whole; a link or a folder at its place is left alone.
Status WriteAt(int dir, const CodeSnippet& s) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes this look at the entry itself. A missing entry falls through to the
  // write, which is how new files are made.
  if (::fstatat(dir, s.Filename.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return Status::Error(s.Filepath + (S_ISLNK(st.st_mode) ? " is a link, left alone" : " is not a regular file"));
  }
  return utils::ReplaceFileAt(dir, s.Filename, s.Code, 0644, s.Filepath);
}

Status WriteFile(const CodeSnippet& s, bool make_folder) {
  // Checked before the folder is opened, so a row with a wrong path does not leave a new folder
  // behind.
  if (Status st = CheckRowPath(s); !st.ok()) return st;
  auto dir = OpenUserFolder(s.User, make_folder);
  if (!dir.ok()) return dir.status();
  return WriteAt(dir->get(), s);
}

// Unlinks the entry itself (a link is not followed); nothing there is no error.
Status RemoveFile(const std::string& user, const std::string& filename) {
  // Rows stored before control characters were refused are removed with their files too.
  if (!ValidUserName(user) || !OneElement(filename) || filename.find('\0') != std::string::npos)
    return Status::Error("invalid filename, it must be one plain name");
  // Used in the error text only; the removal goes by descriptor and name.
  const std::string path = SnippetRoot() + "/" + user + "/" + filename;
  struct stat st {};
  // A user without a folder has no file to remove, which counts as success.
  if (::lstat((SnippetRoot() + "/" + user).c_str(), &st) != 0) return {};
  auto dir = OpenUserFolder(user, false);
  if (!dir.ok()) return dir.status();
  if (::unlinkat(dir->get(), filename.c_str(), 0) != 0 && errno != ENOENT) return utils::ErrnoStatus("remove", path);
  return {};
}

// A pass's step: the text at warn level, or at error level with the error.
void LogOutcome(const Status& st, const std::string& text) {
  if (st.ok()) {
    log::Warn(text);
  } else {
    log::Error(text, ", error:", st.message());
  }
}

}  // namespace

Status RegisterSnippetModels() {
  using namespace storage;
  // The unique key on filepath is what keeps one snippet per user and name, since the path is made
  // of both. Its 200 characters are the limit SnippetPath enforces through kFilepathChars.
  return RegisterModel(Model("code_snippet",
                             {BigInt("id").AutoIncrement(), Varchar("user", 100).Default(""),
                              Varchar("filename", 200).Default(""), Varchar("language", 100).Default(""),
                              Varchar("desc", 1024).Default(""), Varchar("filepath", 200).Default(""),
                              Char("md5", 32).Default(""), MediumText("code"), Timestamp("create_at").AutoNowAdd(),
                              Timestamp("update_at").AutoNow()},
                             // "desc" has no index: 1024 characters pass MySQL's key length.
                             {Key({"user"}), Key({"filename"}), Key({"language"}),
                              UniqueKey("code_snippet_uniq", {"filepath"})}));
}

void SetSnippetRoot(std::string folder) {
  std::lock_guard lock(root_mu);
  // A relative folder is fixed against the working directory of this moment, so a later chdir does
  // not move the root: "./data/../snippets" set in /srv gives "/srv/snippets". An empty folder
  // brings back the default. Rows keep the paths of the root they were stored under, so after a
  // change CheckRowPath refuses them.
  RootSetting() = folder.empty() ? std::string() : std::filesystem::absolute(folder).lexically_normal().string();
}

std::string SnippetRoot() {
  {
    // The setting is copied out under the lock, which is released before the default is looked up.
    std::lock_guard lock(root_mu);
    if (!RootSetting().empty()) return RootSetting();
  }
  auto folder = utils::GetExecutableFilePath();
  std::error_code ec;
  return (folder.ok() ? *folder : std::filesystem::absolute(".", ec).string()) + "/snippet";
}

// The stored path, the unique key and CheckRowPath all rest on the exact text made here: root
// "/srv/snippet", user "bob" and name "a.py" give "/srv/snippet/bob/a.py".
Result<std::string> SnippetPath(std::string_view user, std::string_view filename) {
  if (!ValidUserName(user)) return Status::Error("invalid user name for snippets");
  if (!PlainName(filename)) return Status::Error("invalid filename, it must be one plain name");
  std::string path = SnippetRoot() + "/" + std::string(user) + "/" + std::string(filename);
  // Counted in characters, as the column is, and over the whole path: a root of 150 characters and
  // a user of 9 leave 39 for the name after the two slashes.
  if (Utf8Chars(path) > kFilepathChars) {
    return Status::Error("invalid filename, the snippet's path is longer than " + std::to_string(kFilepathChars) +
                         " characters");
  }
  return path;
}

std::string SnippetLanguage(std::string_view filename) {
  static constexpr std::pair<std::string_view, std::string_view> kSuffixes[] = {
      {".py", "python"}, {".js", "javascript"}, {".php", "php"}, {".lua", "lua"},
      {".java", "java"}, {".c", "c"},           {".cpp", "cpp"}, {".go", "go"},
  };
  for (const auto& [suffix, language] : kSuffixes) {
    // Whole suffixes are compared, so ".c" does not match "x.cpp" and the order of the table does
    // not matter. Case counts: "A.PY" has no language.
    if (filename.ends_with(suffix)) return std::string(language);
  }
  return "";
}

Result<CodeSnippet> GetSnippet(int64_t id, const std::string& user) {
  // The user is part of the condition, so another user's snippet answers just as a missing one
  // does.
  return QueryOne("id=? AND user=?", {id, user});
}

Result<CodeSnippet> GetSnippetByFilepath(const std::string& user, const std::string& filepath) {
  return QueryOne("filepath=? AND user=?", {filepath, user});
}

// No user is asked for, so the caller must have settled whose snippet it is. The user's folder is
// made when missing, which a user's first snippet needs.
Status CacheSnippetToLocal(int64_t id) {
  auto row = QueryOne("id=?", {id});
  if (!row.ok()) return row.status();
  Status st = WriteFile(*row, true);
  if (!st.ok()) {
    log::Error("cache code snippet file from db to local error", row->Filepath, " ", st.message());
    return st;
  }
  log::Warn("cache code snippet file from db to local ", row->Filepath);
  return {};
}

Result<int64_t> AddSnippet(const std::string& user, const std::string& filename, const std::string& language,
                           const std::string& code) {
  auto path = SnippetPath(user, filename);
  if (!path.ok()) return path.status();
  auto db = Db();
  if (!db.ok()) return db.status();
  // Asked before the insert to give a clear message for a taken name.
  auto taken = (*db)->QueryRow("select id from code_snippet where filepath=?", {*path});
  if (taken.ok()) return Status::Error("repeated filename, please use other filename");
  // Only "not found" means the name is free; any other failure leaves that unknown, so nothing is
  // inserted.
  if (!taken.status().IsNotFound()) return taken.status();
  CodeSnippet s;
  s.User = user;
  s.Filename = filename;
  s.Language = language;
  s.Filepath = *path;
  s.Md5 = utils::MD5(code);
  s.Code = code;
  auto id = InsertRow(s);
  if (!id.ok()) return id.status();
  // The row stays when the file cannot be written. A later sync pass writes a missing file out if
  // the user's folder exists.
  if (Status st = CacheSnippetToLocal(*id); !st.ok()) return st;
  return *id;
}

Status UpdateSnippet(int64_t id, const std::string& filename, const std::string& language, const std::string& code,
                     const std::string& user) {
  // This read is also the ownership check. Starting from the stored row keeps its description and
  // creation time, which UpdateRow writes back.
  auto row = GetSnippet(id, user);
  if (!row.ok()) return row.status();
  auto path = SnippetPath(user, filename);
  if (!path.ok()) return path.status();
  const std::string old_name = row->Filename;
  row->Filepath = *path;
  row->Filename = filename;
  row->Code = code;
  row->Md5 = utils::MD5(code);
  row->User = user;
  row->Language = language;
  // The row goes first, so that a rename onto another snippet's name is refused by the unique key
  // before any file is touched.
  if (Status st = UpdateRow(*row); !st.ok()) return st;
  // The new file replaces the old one whole when the name stayed; a renamed snippet's old
  // file goes.
  if (old_name != filename) {
    // With no row under the old name, a file left there would be imported by the next sync pass as
    // a new snippet. A failed removal is only logged, since the row already carries the new name.
    if (Status st = RemoveFile(user, old_name); !st.ok()) log::Warn("remove old snippet file ", old_name, ": ", st);
  }
  return CacheSnippetToLocal(id);
}

Result<SnippetPage> GetCodeSnippets(const std::string& user, const std::string& keyword, std::string language,
                                    int64_t limit, int64_t offset) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // Snippets in Go are listed under either name, being looked up as "go".
  if (language == "go_vm") language = "go";
  std::string where = "user=?";
  // Values must be pushed in the order their question marks enter the text: user, keyword,
  // language, then limit and offset.
  std::vector<Param> params{user};
  if (!keyword.empty()) {
    where += " AND LOWER(filename) LIKE ? ESCAPE '!'";
    params.push_back(LikeContains(keyword));
  }
  if (!language.empty()) {
    where += " AND language=?";
    params.push_back(language);
  }
  SnippetPage page;
  // Runs before limit and offset are pushed, as its text has no place for them. The total
  // therefore covers every match, not just this page.
  auto count = (*db)->QueryRow("SELECT COUNT(*) FROM code_snippet WHERE " + where, params);
  if (!count.ok()) return count.status();
  page.total = (*count)[0].Int();
  // A negative limit means no limit: OFFSET needs a LIMIT before it, so the largest value stands
  // in. A limit of 0 gives an empty list with the total still set.
  params.push_back(limit < 0 ? std::numeric_limits<int64_t>::max() : limit);
  params.push_back(offset < 0 ? 0 : offset);
  auto rows = (*db)->Query(std::string("SELECT ") + kSnippetColumns + " FROM code_snippet WHERE " +
                               where + " ORDER BY id DESC LIMIT ? OFFSET ?",
                           params);
  if (!rows.ok()) return rows.status();
  for (const auto& r : *rows) page.list.push_back(SnippetFromRow(r));
  return page;
}

Result<int64_t> DeleteSnippet(const std::string& user, const std::vector<int64_t>& ids) {
  // Without this the query would hold "IN ()", which MySQL refuses.
  if (ids.empty()) return 0;
  auto db = Db();
  if (!db.ok()) return db.status();
  std::vector<Param> params{user};
  params.insert(params.end(), ids.begin(), ids.end());
  // Read before deleting, because the file names come from the rows. Ids that are unknown or
  // belong to another user drop out here.
  auto rows = (*db)->Query(std::string("SELECT ") + kSnippetColumns +
                               " FROM code_snippet WHERE user=? AND id IN (" +
                               InPlaceholders(ids.size()) + ")",
                           params);
  if (!rows.ok()) return rows.status();
  Status last;
  for (const auto& r : *rows) {
    CodeSnippet s = SnippetFromRow(r);
    auto deleted = (*db)->Exec("delete from code_snippet where id=?", {s.Id});
    // A row that could not be deleted keeps its file, and the remaining rows are still tried.
    if (!deleted.ok()) {
      last = deleted.status();
      continue;
    }
    last = RemoveFile(s.User, s.Filename);
    log::Warn("delete local snippet ", s.Filepath, last.ok() ? std::string() : " " + last.message());
  }
  if (!last.ok()) return last;
  // Counts rows found, not ids given: {3, 3, 9} answers 1 when only 3 is the user's.
  return static_cast<int64_t>(rows->size());
}

Status SyncCodeSnippet() {
  auto held = lock::NewDistributedLock(lock::DefaultLockKind(), "SyncCodeSnippet", lock::NewLockToken(), 600, false);
  // When the lock is held elsewhere the pass is skipped with success, so an ok status does not
  // prove that this call synced anything.
  if (!held || !held->TryLock().held) return {};
  log::Debug("SyncCodeSnippet ", global::LocalIp, " lock success");
  Status st = SyncCodeSnippetUnlocked();
  (void)held->UnLock();
  return st;
}

// The pass without the lock: callers must see to it themselves that no other pass runs at the same
// time.
Status SyncCodeSnippetUnlocked() {
  const std::string root = SnippetRoot();
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    Status st = utils::ErrnoStatus("mkdir", root);
    log::Error("create ", "snippet", "error:", st.message());
    return st;
  }
  auto root_fd = utils::OpenFolder(root);
  if (!root_fd.ok()) {
    log::Error("create ", "snippet", "error:", root_fd.status().message());
    return root_fd.status();
  }
  auto db = Db();
  if (!db.ok()) return db.status();
  auto rows =
      (*db)->Query(std::string("SELECT ") + kSnippetColumns + " FROM code_snippet ORDER BY id");
  if (!rows.ok()) return rows.status();

  Status last;
  // 1. Each row against its file.
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& r : *rows) {
    CodeSnippet s = SnippetFromRow(r);
    // Noted before any check, so that a row left alone below still keeps its file from being
    // imported again in step 2.
    known.emplace(s.User, s.Filename);
    if (Status st = CheckRowPath(s); !st.ok()) {
      log::Warn("code snippet ", s.Id, " left alone: ", st);
      continue;
    }
    auto dir = utils::OpenSubFolder(root_fd->get(), s.User, false, root + "/" + s.User);
    struct stat st {};
    if (!dir.ok() || ::fstatat(dir->get(), s.Filename.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Missing: written out, into the owner's folder only when it exists.
      last = dir.ok() ? WriteAt(dir->get(), s) : dir.status();
      if (!last.ok()) {
        log::Error("create code snippet file from db to local error", s.Filepath, " ", last.message());
      } else {
        log::Warn("create code snippet file from db to local ", s.Filepath);
      }
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      log::Warn("code snippet file ", s.Filepath, " is a link, left alone");
      continue;
    }
    auto fd = utils::OpenAt(dir->get(), s.Filename, O_RDONLY, 0, s.Filepath);
    if (!fd.ok()) continue;
    auto content = utils::ReadRegular(fd->get(), kMaxSnippetBytes, s.Filepath);
    // Equal contents end here whatever the times say, so merely touching a file changes nothing. A
    // file that cannot be read leaves its row as it is.
    if (!content.ok() || utils::MD5(*content) == s.Md5) continue;
    ::fstat(fd->get(), &st);
    // Taken from the descriptor the content was read from, so time and content belong to the same
    // file even if the name has been replaced since.
    const int64_t file_time = st.st_mtime;
    const int64_t row_time = StoredSeconds(s.UpdateAt);
    // The later side wins whole, in seconds: a file of 1700000100 beats a row of 1700000000, and a
    // tie goes to the row. An unreadable row time is 0 and loses to any file dated after 1970
    // began.
    if (row_time < file_time) {
      s.Code = std::move(*content);
      s.Md5 = utils::MD5(s.Code);
      // Also sets the row's update time to now. The MD5 then matches the file, so the next pass
      // finds nothing to do.
      last = UpdateRow(s);
      std::string text = "[local > db] code snippet, filename:" + s.Filename + ", local file time:" +
                         std::to_string(file_time) + " > db file time:" + std::to_string(row_time) +
                         ", sync local file to db";
      LogOutcome(last, text);
    } else {
      last = WriteAt(dir->get(), s);
      std::string text = "[db > local] code snippet, filename:" + s.Filename + ", db file time:" +
                         std::to_string(row_time) + " > local file time:" + std::to_string(file_time) +
                         ", sync db file to local";
      LogOutcome(last, text);
    }
  }

  // 2. Files dropped into a user's folder become that user's snippets.
  auto users = utils::ListNames(root_fd->get(), root);
  if (!users.ok()) return users.status();
  for (const std::string& user : *users) {
    struct stat st {};
    // Plain files and links directly under the root are passed over; only real folders can be
    // users'.
    if (::fstatat(root_fd->get(), user.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!ValidUserName(user)) {
      log::Warn("snippet folder ", root, "/", user, " is no user's: not imported");
      continue;
    }
    auto dir = utils::OpenSubFolder(root_fd->get(), user, false, root + "/" + user);
    if (!dir.ok()) continue;
    auto names = utils::ListNames(dir->get(), root + "/" + user);
    if (!names.ok()) continue;
    for (const std::string& name : *names) {
      // known holds the rows read at the start of the pass. A snippet added since then is not in
      // it, but the unique path refuses a second row. Names with the temporary prefix are not
      // imported.
      if (known.count({user, name}) > 0 || name.starts_with(utils::kTempPrefix)) continue;
      const std::string shown = root + "/" + user + "/" + name;
      // Refuses names with control characters and paths too long for the column; such files stay
      // on disk without a row.
      auto path = SnippetPath(user, name);
      if (!path.ok()) {
        log::Error("read from ", shown, " error:", path.status().message());
        continue;
      }
      auto fd = utils::OpenAt(dir->get(), name, O_RDONLY, 0, *path);
      // A failed open is carried as the content's error, so one check below covers both opening
      // and reading.
      Result<std::string> content = fd.ok() ? utils::ReadRegular(fd->get(), kMaxSnippetBytes, *path)
                                            : Result<std::string>(fd.status());
      if (!content.ok()) {
        log::Error("read from ", *path, " error:", content.status().message());
        continue;
      }
      CodeSnippet s;
      s.User = user;
      s.Filename = name;
      // Empty for an unknown suffix; the file is imported all the same.
      s.Language = SnippetLanguage(name);
      s.Filepath = *path;
      s.Md5 = utils::MD5(*content);
      s.Code = std::move(*content);
      // Only the row is added, since the file is already in its place.
      auto id = InsertRow(s);
      last = id.ok() ? Status() : id.status();
      if (!last.ok()) {
        log::Error("create new code snippet from local file ", *path, " error:", last.message());
      } else {
        log::Warn("create new code snippet from local file ", *path);
      }
    }
  }
  return last;
}

}  // namespace vireon::models
