#pragma once
// Each user's file space: the folder "space/<user>" of the working folder. Every path a
// client or a node names inside it is resolved here, so nothing reaches outside the folder,
// whatever the text says and whatever links lie on the way.

#include <string>
#include <string_view>

#include "utils/status.h"

namespace vireon::models {

// The folder that holds the users' folders ("space" of the working folder); tests give their own.
void SetUserSpaceRoot(std::string root);
std::string UserSpaceRoot();

// "<root>/<user>", or an error for a name ValidUserName refuses.
Result<std::string> UserFolder(std::string_view user);

// "<root>/<user>/<relative>" cleaned ("." dropped, ".." folded, repeated "/" merged; a leading
// "/" stays inside the folder). Refused when it leaves the user's folder, when a folder or
// file on the way below the user's folder is a link whose target lies outside it (or a link
// that leads nowhere), or when the text holds a NUL. The user's folder itself is an answer:
// callers that must not act on it compare with UserFolder.
Result<std::string> UserSpacePath(std::string_view user, std::string_view relative);

// Opens a path UserSpacePath answered without following a link at its last component
// (O_NOFOLLOW | O_CLOEXEC added); the descriptor, or the opening error as "open <path>: <why>".
Result<int> OpenInUserSpace(const std::string& path, int flags, unsigned mode);

// The whole contents of a regular file of the user's space (UserSpacePath's rules, opened
// by OpenInUserSpace).
Result<std::string> ReadUserSpaceFile(std::string_view user, std::string_view relative);

}  // namespace vireon::models
