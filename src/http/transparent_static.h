#pragma once
// The filter that serves the editor for every path that is not part of the API.

#include "http/context.h"

namespace vireon::http {

// Answers "/config/config.js" with the API base address, copies the embedded file (or the
// entry page, for paths that name none) into "static/" of the working folder on first use and
// serves it from there. A copy is written again only when it is still what an executable wrote
// (its digest listed in "static/.written-digests") and the embedded file differs: after an
// upgrade the new editor is served, and a file changed by hand stays. Paths containing "/v1" are left to the router (answers false).
bool TransparentStatic(Context& ctx);

}  // namespace vireon::http
