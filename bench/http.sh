#!/usr/bin/env bash
# Starts vireon (SQLite, no Redis) in a scratch folder on a free loopback port and drives wrk
# against "/config/config.js" and a small static file at 1, 16 and 64 connections.
# Usage: bench/http.sh [seconds per run, default 5]
set -euo pipefail
secs="${1:-5}"
source "$(dirname "${BASH_SOURCE[0]}")/serve.sh"
mkdir -p "$work/static"
printf 'hello, static world\n' > "$work/static/small.txt"
vireon_serve
printf '%-22s %6s %12s %10s %10s\n' path conns "requests/s" p50 p99
for path in /config/config.js /small.txt; do
  for c in 1 16 64; do
    out="$(wrk -t"$(( c < 4 ? c : 4 ))" -c"$c" -d"${secs}s" --latency "http://127.0.0.1:$port$path")"
    rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
    p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
    p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
    printf '%-22s %6s %12s %10s %10s\n' "$path" "$c" "$rps" "$p50" "$p99"
  done
done
