#pragma once
// Serving files from disk with the usual rules: content type by extension, byte ranges,
// conditional requests (Last-Modified and ETag), folder index or listing, and the redirect of
// ".../index.html" to its folder.

#include <string>
#include <string_view>

#include "http/context.h"

namespace vireon::http {

// True when an element of the path, separated by "/" or a backslash, is "..".
bool HasDotDotElement(std::string_view path);

// True for a decoded URL path that may name a file below a folder: it starts with "/", holds no
// control character (a NUL would cut the file name short) and no ".." element.
bool IsSafeUrlPath(std::string_view path);

// The content type of a file name's extension; "application/octet-stream" when unknown.
std::string ContentTypeFor(std::string_view name);

// A Content-Disposition value of the disposition ("attachment", "inline") for a client's
// file name: `<disposition>; filename="<name>"` with control characters, '"' and '\' made
// "_", plus `; filename*=UTF-8''<percent-encoded name>` when the name holds anything else than
// printable ASCII or was changed in the quoted form. No name text reaches the header unquoted.
std::string ContentDisposition(std::string_view disposition, std::string_view name);

// Answers the request with the file or folder at fs_path. content_type, when not empty,
// replaces the one of the extension.
void ServeFile(Context& ctx, const std::string& fs_path, std::string_view content_type = {});

}  // namespace vireon::http
