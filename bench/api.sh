#!/usr/bin/env bash
# Starts vireon (SQLite, no Redis) in a scratch folder on a free loopback port with a signed-in
# session, saves 1,000 workflows and drives wrk against POST /v1/workflow/list (and, for
# comparison, GET /v1/workflow/engines) at 16 connections.
# Usage: bench/api.sh [seconds per run, default 5]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" vireon >/dev/null
build="${VIREON_BUILD_DIR:-$root/build}"
secs="${1:-5}"
work="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/conf"
printf 'httpport = %s\n' "$port" > "$work/conf/app.conf"
# A session as the sign-in leaves it.
sid=0123456789abcdef0123456789abcdef
mkdir -p "$work/session/0/1"
printf '{"user":"bench"}' > "$work/session/0/1/$sid"
(cd "$work" && exec "$build/vireon" >"$work/server.log" 2>&1) &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  (echo > "/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
python3 - "$port" "$sid" <<'PY'
import http.client, json, sys
port, sid = int(sys.argv[1]), sys.argv[2]
c = http.client.HTTPConnection("127.0.0.1", port)
node = lambda i, t, n: {"instId": i, "name": i, "template": t, "connections": n, "parameters": {}}
for k in range(1000):
    body = {"name": "bench %d" % k, "desc": "", "engine": "standard",
            "apps": [node("s", "start-trigger", ["n"]), node("n", "do-nothing", [])]}
    c.request("POST", "/v1/workflow/create", json.dumps(body), {"Cookie": "vireon_uid=" + sid})
    r = c.getresponse().read()
    assert b'"id"' in r, r
PY
# The list as the editor asks for it, and a route without database work for comparison.
printf 'wrk.method = "POST"\nwrk.body = "{}"\nwrk.headers["Cookie"] = "vireon_uid=%s"\n' "$sid" > "$work/list.lua"
printf 'wrk.headers["Cookie"] = "vireon_uid=%s"\n' "$sid" > "$work/engines.lua"
printf '%-22s %6s %12s %10s %10s\n' path conns "requests/s" p50 p99
for run in "/v1/workflow/list list" "/v1/workflow/engines engines"; do
  read -r path script <<<"$run"
  out="$(wrk -t4 -c16 -d"${secs}s" --latency -s "$work/$script.lua" "http://127.0.0.1:$port$path")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  printf '%-22s %6s %12s %10s %10s\n' "$path" 16 "$rps" "$p50" "$p99"
done
