#!/usr/bin/env bash
# Starts vireon (SQLite, no Redis) in a scratch folder on a free loopback port and drives wrk
# against "/config/config.js" and a small static file at 1, 16 and 64 connections.
# Usage: bench/http.sh [seconds per run, default 5]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" vireon >/dev/null
build="${VIREON_BUILD_DIR:-$root/build}"
secs="${1:-5}"
work="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/conf" "$work/static"
printf 'httpport = %s\n' "$port" > "$work/conf/app.conf"
printf 'hello, static world\n' > "$work/static/small.txt"
(cd "$work" && exec "$build/vireon" >"$work/server.log" 2>&1) &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  (echo > "/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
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
