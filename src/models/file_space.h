#pragma once
// The operations on a user's file space (see user_space.h for how a path is resolved): what
// the file browser of the editor lists, reads, writes and deletes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vireon::models {

struct FileListItem {
  std::string Title, Key;
  int64_t Size = 0;
  std::string ModTime;
  bool Selected = false, Folder = false, Expanded = false;
};

// A file larger than this is not read into an answer (it is the request body limit too, so
// the editor could not save it back whole).
inline constexpr int64_t kMaxFileSpaceRead = 64ll << 20;

// The entries of one folder in ascending order of name; nullopt when the path is refused or
// the folder cannot be read.
std::optional<std::vector<FileListItem>> GetFileList(const std::string& user, std::string_view dir);

struct FileContent {
  std::string Content, ModTime;
  int64_t Size = 0;
};
Result<FileContent> GetFileContent(const std::string& user, std::string_view file);

struct FileWritten {
  std::string ModTime;
  int64_t Size = 0;
};
// Creates missing parent folders (0755); the file is written 0644.
Result<FileWritten> UpdateFileContent(const std::string& user, std::string_view file, std::string_view content);

// The folder and its missing parents (0755); an existing path of any kind is success.
Status MakeUserFolder(const std::string& user, std::string_view dir);

// The number of paths removed; a link is removed as itself, never followed.
int64_t DeleteFiles(const std::string& user, const std::vector<std::string>& paths);

// "2006-01-02 15:04:05" in the server's local zone.
std::string FileTimeText(int64_t unix_seconds);

}  // namespace vireon::models
