#!/usr/bin/env bash
# Starts vireon (SQLite, no Redis) in a scratch folder on a free loopback port with a signed-in
# session, saves 1,000 workflows and drives wrk against POST /v1/workflow/list (and, for
# comparison, GET /v1/workflow/engines) at 16 connections.
# Usage: bench/api.sh [seconds per run, default 5]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/common.sh"
bench_prepare "$@"
# A session as the sign-in leaves it.
sid=0123456789abcdef0123456789abcdef
mkdir -p "$work/session/0/1"
printf '{"user":"bench"}' > "$work/session/0/1/$sid"
bench_start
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
bench_header
bench_row /v1/workflow/list 16 "$secs" -s "$work/list.lua"
bench_row /v1/workflow/engines 16 "$secs" -s "$work/engines.lua"
