#pragma once
// File-system and download helpers shared by the whole server. All paths use "/".

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace vireon::utils {

// Copies a regular file; the destination is replaced only once the source is known to be
// a readable regular file. Answers the number of bytes copied.
Result<int64_t> CopyFile(const std::string& source, const std::string& destination);

// True when the file system gives a status for the path (links followed).
bool Exists(const std::string& path);

// The part after the last "/"; the whole text without "/"; "" when it ends with "/".
std::string GetFilename(std::string_view path);

// Records the program path as started (argv[0]) and the working folder at that moment;
// the entry point calls it first. Without it the kernel's executable link is used.
void SetProgramPath(const std::string& argv0);

// The folder of the running executable, symbolic links not resolved; cached after the first
// success. Error "cannot find executable path" when the system reported no path.
Result<std::string> GetExecutableFilePath();
// The same folder with symbolic links resolved; ends the process when there is no path,
// "" when the links cannot be resolved.
std::string GetCurrentAbPathByExecutable();

// Fetches the URL into the file; answers the response header "filename" ("" when absent).
// A status other than 2xx is an error and leaves no file behind.
Result<std::string> DownLoad(const std::string& url, const std::string& path);

// The URL as logs and errors show it: no user info or query, "bot<id>:<token>" masked.
std::string RedactUrl(std::string_view url);

// Extracts a gzip-compressed tar archive: each entry goes to prefix + its name (the prefix
// carries its own trailing "/", as in "./") and must stay inside the folder the prefix
// names. Every entry is written as a regular file; a folder entry fails.
Status Unzip(const std::string& archive, const std::string& prefix);

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Whether a name holds a control character: one below " ", DEL, or a C1 code point
// (U+0080 to U+009F) in UTF-8. Names of files and folders hold none.
bool HasControlCharacter(std::string_view name);

// "." and ".." elements and doubled "/" resolved by text alone; "" gives ".".
std::string CleanPath(std::string_view path);

// Creates (or truncates) a file, making the folders above it (0755); the file gets 0666.
Result<File> CreateFile(const std::string& path);

}  // namespace vireon::utils
