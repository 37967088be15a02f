/*
 * Works on paths as text, copies and creates files, downloads over HTTP and unpacks gzipped tar
 * archives, turning system errors into a Status. CleanPath is the common base: the program lookup
 * and the folder check on archive entries both rely on its normalised form. WriteBody is curl's
 * body callback and also CopyFile's write loop, and Unzip writes through CreateFile, which makes
 * missing parent folders. The program's path is shared state under a mutex: SetProgramPath records
 * it together with the start folder, and the lookups of the executable's folder read it.
 */
#include "utils/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "utils/crypto.h"
#include "utils/logger.h"

namespace vireon::utils {

namespace {


constexpr const char* kNoExecutable = "cannot find executable path";

// "op path: reason", the reason as the system words it, lowercase.
Status SysError(std::string_view op, const std::string& path, int err = errno) {
  std::string reason = std::strerror(err);
  // The cast matters: tolower on a negative char is undefined.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Status::Error(std::string(op) + " " + path + ": " + reason);
}

// Owns one descriptor and closes it on every way out of the scope; a negative value owns nothing.
// Copying is deleted, since two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The parent folder, by text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the folders from the top down: for "a/b/c" it makes "a", "a/b", then "a/b/c". The search
// starts at 1 so that the leading "/" of an absolute path does not yield an empty first part.
Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  for (std::size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", part);
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  // EEXIST is also what mkdir answers when a plain file has the name, so the final path is checked
  // to be a folder.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return SysError("mkdir", dir, ENOTDIR);
  return {};
}

// What is known of the running program. The mutex guards all the other fields, and an empty cached
// means that the folder has not been found yet.
struct ProgramPath {
  std::mutex mu;
  std::string argv0;
  std::string start_dir;
  std::string cached;  // the folder, once found
};

ProgramPath& Program() {
  static ProgramPath p;
  return p;
}

// The executable's path as started: argv[0] against the start folder, or looked up on PATH
// when it holds no "/", as the shell did. Links stay unresolved.
std::string ExecutablePath(const ProgramPath& p) {
  if (p.argv0.empty()) {
    std::vector<char> buf(PATH_MAX + 1);
    // Without a recorded argv[0] the kernel's link names the executable. readlink writes no
    // terminating zero, so the length has to come from its result.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), PATH_MAX);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
  }
  if (p.argv0.front() == '/') return CleanPath(p.argv0);
  if (p.argv0.find('/') == std::string::npos) {
    const char* env = std::getenv("PATH");
    std::string_view dirs = env ? env : "";
    // The bound is inclusive so that an empty entry at the end of PATH, or an empty PATH as a
    // whole, still gets its turn; an empty entry stands for the current folder.
    for (std::size_t start = 0; start <= dirs.size();) {
      auto colon = std::min(dirs.find(':', start), dirs.size());
      std::string dir(dirs.substr(start, colon - start));
      std::string candidate = (dir.empty() ? "." : dir) + "/" + p.argv0;
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate.front() == '/' ? CleanPath(candidate)
                                        : CleanPath(p.start_dir + "/" + candidate);
      }
      start = colon + 1;
    }
    return std::string();
  }
  return CleanPath(p.start_dir + "/" + p.argv0);
}

std::once_flag curl_once;

// Writes the whole block, since a single write may take only a part of it or be interrupted by a
// signal. The answer is either the full size or 0, and callers take anything but the full size as
// failure.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* fd = static_cast<int*>(user);
  size_t total = size * count;
  for (size_t done = 0; done < total;) {
    ssize_t n = ::write(*fd, data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // curl reports a write error
    done += static_cast<size_t>(n);
  }
  return total;
}

// Keeps the "filename" header of the final answer; each new status line starts over.
size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* filename = static_cast<std::string*>(user);
  std::string_view line(data, size * count);
  // With redirects followed, curl passes the headers of every answer through here, so a name sent
  // by a redirect must not survive into the final one.
  if (line.starts_with("HTTP/")) filename->clear();
  auto colon = line.find(':');
  // A colon at index 8 means the header's name is exactly as long as "filename", so the comparison
  // cannot match a mere prefix of a longer name.
  if (colon != std::string_view::npos && colon == 8 &&
      ::strncasecmp(line.data(), "filename", 8) == 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::strchr(" \t\r\n", value.back())) value.remove_suffix(1);
    *filename = std::string(value);
  }
  return size * count;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Expects both paths in CleanPath's form; the folder itself does not count as inside. The added
// "/" matters: "/data" must not match "/database/x". A folder of "." has no such prefix to
// compare, so there a target passes when it is relative and does not climb with "..".
bool Inside(const std::string& folder, const std::string& target) {
  if (target == folder) return false;
  if (folder == ".") return target != ".." && !target.starts_with("../") && target.front() != '/';
  if (folder == "/") return target.front() == '/';
  return target.starts_with(folder + "/");
}

}  // namespace

bool HasControlCharacter(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F.
    if (c == 0xc2 && i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xe0) == 0x80) return true;
  }
  return false;
}

// Normalises by text alone, without asking the file system, so symbolic links are not followed.
// Repeated slashes, "." and a trailing "/" vanish, and an empty result becomes ".".
std::string CleanPath(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start < path.size();) {
    auto slash = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. With none left, it is dropped in an absolute path, as
      // nothing lies above the root, and kept in a relative one: "/a/../../b" gives "/b", but
      // "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

Result<int64_t> CopyFile(const std::string& source, const std::string& destination) {
  struct stat st {};
  // The source is checked and opened before the destination is touched, so a missing or unreadable
  // source leaves an existing destination as it was.
  if (::stat(source.c_str(), &st) != 0) return SysError("stat", source);
  if (!S_ISREG(st.st_mode)) return Status::Error(source + " is not a regular file");
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return SysError("open", source);
  // Only now is the destination replaced: unlinking first lets a running program be
  // overwritten, and the open source stays readable even when both name one file.
  ::unlink(destination.c_str());
  // A new file, so its permissions come from 0666 and the umask, not from the source: an
  // executable's copy has no execute bit.
  Fd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return SysError("open", destination);
  int64_t copied = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", source);
    if (n == 0) break;
    int fd = out.get();
    if (WriteBody(buf.data(), 1, static_cast<size_t>(n), &fd) != static_cast<size_t>(n)) {
      return SysError("write", destination);
    }
    copied += n;
  }
  return copied;
}

// Follows links, so a dangling link counts as missing, as does a path that stat cannot reach for
// want of permission.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A path that ends in "/" gives an empty name.
std::string GetFilename(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Has to run before the process changes its working folder, because a relative argv0 is later
// resolved against the folder recorded here. A repeated call drops the cached answer.
void SetProgramPath(const std::string& argv0) {
  auto& p = Program();
  std::lock_guard lock(p.mu);
  p.argv0 = argv0;
  std::vector<char> buf(PATH_MAX + 1);
  p.start_dir = ::getcwd(buf.data(), buf.size()) ? buf.data() : ".";
  p.cached.clear();
}

Result<std::string> GetExecutableFilePath() {
  auto& p = Program();
  std::lock_guard lock(p.mu);
  if (!p.cached.empty()) return p.cached;
  std::string exe = ExecutablePath(p);
  // A failure is not cached, so a later call searches again.
  if (exe.empty()) return Status::Error(kNoExecutable);
  p.cached = Dir(exe);
  return p.cached;
}

// Unlike GetExecutableFilePath, this resolves symbolic links and works the path out anew on each
// call. It answers an empty string when the path cannot be resolved, for instance because the file
// is gone.
std::string GetCurrentAbPathByExecutable() {
  std::string exe;
  {
    auto& p = Program();
    std::lock_guard lock(p.mu);
    exe = ExecutablePath(p);
  }
  if (exe.empty()) log::Fatal(kNoExecutable);
  char* real = ::realpath(exe.c_str(), nullptr);
  if (!real) return std::string();
  std::string resolved = real;
  std::free(real);
  return Dir(resolved);
}

Result<std::string> DownLoad(const std::string& url, const std::string& path) {
  // libcurl's global set-up must precede the first handle, and call_once keeps concurrent
  // downloads from running it twice.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Status::Error("download " + RedactUrl(url) + ": cannot start the HTTP client");

  // The body goes to a file beside the target, renamed only when the answer is a success.
  std::string temp = path + ".download-" + GetRandomString(8);
  // O_EXCL refuses a name that already exists, so two downloads cannot write into one temporary
  // file. Lying in the target's folder, the file can be renamed without crossing file systems.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return SysError("open", temp);
  std::string filename;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so an answer cannot lead the client on to a local
  // file, for example.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Keeps libcurl from using signals for its time-outs, which does not go well with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &fd);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &filename);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Closed before the rename, and the result kept, because some file systems report a failed write
  // only at close.
  bool closed = ::close(fd) == 0;

  Status failure;
  if (rc != CURLE_OK) {
    failure = Status::Error("download " + RedactUrl(url) + ": " + (error[0] ? error : curl_easy_strerror(rc)));
  } else if (status < 200 || status > 299) {
    failure = Status::Error("download " + RedactUrl(url) + ": http status " + std::to_string(status));
  } else if (!closed) {
    failure = SysError("write", temp);
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    failure = SysError("rename", path);
  }
  if (!failure.ok()) {
    ::unlink(temp.c_str());
    return failure;
  }
  log::Debug("download url:" + RedactUrl(url) + " to path:" + path + " success, filename: " + filename);
  return filename;
}

// The URL as a log line or an error may show it: without user info and query, and with a
// "bot<id>:<token>" path segment (bot APIs put their token there) masked.
std::string RedactUrl(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    auto host_end = out.find('/', scheme + 3);
    auto at = out.rfind('@', host_end);
    if (at != std::string::npos && at > scheme) out.erase(scheme + 3, at - scheme - 2);
  }
  for (std::size_t pos = out.find("/bot"); pos != std::string::npos; pos = out.find("/bot", pos + 1)) {
    auto end = out.find('/', pos + 1);
    auto seg = out.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    if (seg.find(':') != std::string::npos) out.replace(pos + 1, seg.size(), "bot***");
  }
  return out;
}

Result<File> CreateFile(const std::string& path) {
  auto slash = path.rfind('/');
  // A slash at index 0 means the file lies directly in the root, which needs no making.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirs(path.substr(0, slash)); !s.ok()) return s;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return SysError("open", path);
  // On success the stream owns the descriptor; on failure it still belongs to this function, which
  // must close it.
  std::FILE* f = ::fdopen(fd, "w+");
  if (!f) {
    ::close(fd);
    return SysError("open", path);
  }
  return File(f);
}

// Unpacks entry by entry and stops at the first error; files already written stay. The prefix is
// joined to the names as it is, so it must end in "/" to name a folder: "out" and "a" would give
// "outa", which the check refuses.
Status Unzip(const std::string& archive_path, const std::string& prefix) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto fail = [&](const std::string& what) {
    const char* msg = archive_error_string(a.get());
    return Status::Error(what + ": " + (msg ? msg : "unreadable archive"));
  };
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return fail("open " + archive_path);
  }
  // The reader falls back to plain input when no decompressor claims the file.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return Status::Error(archive_path + ": gzip: invalid header");
  }
  const std::string folder = CleanPath(prefix);
  std::vector<char> buf(1 << 16);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    // libarchive's codes are negative and fall with severity, so a mere warning still yields a
    // usable entry and goes on.
    if (r < ARCHIVE_WARN) return fail("read " + archive_path);
    const char* name = archive_entry_pathname(entry);
    // The plain call gives null when the name cannot be expressed in the current locale, so the
    // UTF-8 form is tried next.
    if (!name) name = archive_entry_pathname_utf8(entry);
    std::string target = prefix + (name ? name : "");
    // Compared after cleaning: with the prefix "out/", the name "../x" becomes "x", which is not
    // below "out".
    if (!Inside(folder, CleanPath(target))) {
      return Status::Error("illegal file path in archive: " + std::string(name ? name : ""));
    }
    auto file = CreateFile(target);
    if (!file.ok()) return file.status();
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return fail("read " + archive_path);
      if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), file->get()) != static_cast<size_t>(n)) {
        return SysError("write", target);
      }
    }
    // fclose flushes the stream's buffer, so a full disk may show only here. The release comes
    // first so that the owner does not close the stream again.
    if (std::fclose(file->release()) != 0) return SysError("write", target);
  }
}

}  // namespace vireon::utils
