#pragma once
// Each user's file space: the folder "space/<user>" of the working folder. Every path a
// client or a node names inside it is resolved here, so nothing reaches outside the folder,
// whatever the text says and whatever links lie on the way.

#include <string>
#include <string_view>

#include "utils/files_at.h"
#include "utils/status.h"

namespace vireon::models {

// The folder that holds the users' folders ("space" of the working folder); tests give their own.
void SetUserSpaceRoot(std::string root);
std::string UserSpaceRoot();

// "<root>/<user>", or an error for a name ValidUserName refuses.
Result<std::string> UserFolder(std::string_view user);

// "<root>/<user>/<relative>" cleaned ("." dropped, ".." folded, repeated "/" merged; a leading
// "/" stays inside the folder). Refused when it leaves the user's folder, when the text holds a
// control character (NUL included), or when an existing folder or file on the way below the
// root is a link (none is followed, wherever it points). The user's folder itself is an
// answer: callers that must not act on it compare with UserFolder. What the answer names is
// then reached only through the walks below, so nothing swapped in after this check is
// followed either.
Result<std::string> UserSpacePath(std::string_view user, std::string_view relative);
// The text part of UserSpacePath alone (no look at the disk).
Result<std::string> UserSpaceCleanPath(std::string_view user, std::string_view relative);
// The text part for removing an entry, which may itself be a link: control characters
// other than NUL pass, so what was stored before such names were refused can go.
Result<std::string> UserSpaceRemovablePath(std::string_view user, std::string_view relative);

// Opens a path UserSpacePath answered by walking it from the root with openat: every folder
// on the way with O_NOFOLLOW | O_DIRECTORY, the last component with flags | O_NOFOLLOW |
// O_CLOEXEC. The descriptor, or the error as "open <path>: <why>".
Result<int> OpenInUserSpace(const std::string& path, int flags, unsigned mode);

// The folder that holds the last component of such a path, reached by the same walk (with
// make, missing folders on the way are created 0755), and that component's name.
struct UserSpaceEntry {
  utils::UniqueFd dir;
  std::string name;
};
Result<UserSpaceEntry> OpenParentInUserSpace(const std::string& path, bool make);

// The folder at the path and every missing folder above it (0755); an existing entry of any
// kind is success.
Status MakeFoldersInUserSpace(const std::string& path);
// Removes the entry at the path, a folder with everything below it; a link is removed as
// itself. ENOENT's error when nothing is there.
Status RemoveInUserSpace(const std::string& path);

// The whole contents of a regular file of the user's space (UserSpacePath's rules, opened
// by OpenInUserSpace).
Result<std::string> ReadUserSpaceFile(std::string_view user, std::string_view relative);

}  // namespace vireon::models
