#!/usr/bin/env bash
# Starts vireon (SQLite, no Redis) in a scratch folder on a free loopback port and drives wrk
# against "/config/config.js" and a small static file at 1, 16 and 64 connections.
# Usage: bench/http.sh [seconds per run, default 5]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/common.sh"
bench_prepare "$@"
mkdir -p "$work/static"
printf 'hello, static world\n' > "$work/static/small.txt"
bench_start
bench_header
for path in /config/config.js /small.txt; do
  for c in 1 16 64; do
    bench_row "$path" "$c" "$secs"
  done
done
