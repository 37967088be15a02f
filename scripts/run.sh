#!/usr/bin/env bash
# Sets up, builds and starts the server on its embedded default (SQLite, no Redis).
# The working folder holds conf/app.conf, vireon.db and the other data files: ./run by default.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" vireon >/dev/null
build="${VIREON_BUILD_DIR:-$root/build}"
data="${VIREON_DATA_DIR:-$root/run}"
mkdir -p "$data"
cd "$data"
exec "$build/vireon" "$@"
