#!/usr/bin/env bash
# Sets up, builds and runs every test; prints CTest's summary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The editor's checks: Debian's Chromium, and Node with npm when there is none.
extra=(chromium)
command -v node >/dev/null 2>&1 || extra+=(nodejs npm)
"$root/scripts/setup.sh" "${extra[@]}"
editor="$root/editor"
if [ ! -f "$editor/node_modules/.package-lock.json" ] || [ "$editor/package-lock.json" -nt "$editor/node_modules/.package-lock.json" ]; then
  (cd "$editor" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
"$root/scripts/build.sh" >/dev/null
build="${VIREON_BUILD_DIR:-$root/build}"
cd "$build"
# The system's own tools first: a version-manager shim ahead of /usr/bin turns every
# interpreter the tests start into a chain of shell scripts, slow enough to time out.
export PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH"
ctest --output-on-failure -j"$(nproc)" --timeout 300 "$@"
