#pragma once
// Code snippets (table "code_snippet"): a user's named code, kept twice, as a row and as the
// file "<snippet root>/<user>/<filename>" that script nodes referencing it run. The endpoints
// edit the rows (and write the file at once); a background pass, once per cluster under the
// lock "SyncCodeSnippet", reconciles both ways by MD5 and by time, and imports files dropped
// into a user's folder.
//
// Files are reached from the root with openat and O_NOFOLLOW only: a link in the snippet
// folders is never followed, never imported and never written through. Files are replaced
// whole (a temporary sibling renamed over them), folders made 0755 and files 0644.
//
// Thread-safety: every function may be called from any thread; the pass takes the lock, the
// endpoint operations take none (an edit during a pass is reconciled by a later pass).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vireon::models {

struct CodeSnippet {
  int64_t Id = 0;
  std::string User;
  std::string Filename;
  std::string Language;
  std::string Desc;
  std::string Filepath;
  std::string Md5;
  std::string Code;
  std::string CreateAt;  // "YYYY-MM-DD hh:mm:ss", local time of the process clock
  std::string UpdateAt;
};

struct SnippetPage {
  std::vector<CodeSnippet> list;
  int64_t total = 0;
};

Status RegisterSnippetModels();

// The snippet root: "<folder>/snippet", the folder being the executable's (links not
// resolved) unless set. "" restores that. The script nodes' snippet check reads it too.
void SetSnippetRoot(std::string folder);
std::string SnippetRoot();
// "<root>/<user>/<filename>"; refused for a user name ValidUserName refuses, a file name
// that is not one plain path element ("", ".", "..", "/", "\", NUL) or a path longer than the
// 200 characters of the column.
Result<std::string> SnippetPath(std::string_view user, std::string_view filename);

// The language by the file name's suffix (".py" "python", ... ".go" "go"; else "").
std::string SnippetLanguage(std::string_view filename);

Result<CodeSnippet> GetSnippet(int64_t id, const std::string& user);
Result<CodeSnippet> GetSnippetByFilepath(const std::string& user, const std::string& filepath);
// The new id. When the file cannot be written the row stays (the next pass writes it) and the
// write's error is the answer.
Result<int64_t> AddSnippet(const std::string& user, const std::string& filename, const std::string& language,
                                const std::string& code);
Status UpdateSnippet(int64_t id, const std::string& filename, const std::string& language, const std::string& code,
                     const std::string& user);
// The language "go_vm" reads as "go"; the keyword's "%" and "_" are plain characters.
Result<SnippetPage> GetCodeSnippets(const std::string& user, const std::string& keyword, std::string language,
                                    int64_t limit, int64_t offset);
// The number of the user's rows among the ids, and the error of the last row's step.
Result<int64_t> DeleteSnippet(const std::string& user, const std::vector<int64_t>& ids);
// Writes the row's code to its file.
Status CacheSnippetToLocal(int64_t id);

// One pass under the lock; without the lock nothing is done and no error returned.
Status SyncCodeSnippet();
// The pass itself, for callers that hold the lock (tests).
Status SyncCodeSnippetUnlocked();

}  // namespace vireon::models
