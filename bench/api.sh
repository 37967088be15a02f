#!/usr/bin/env bash
# Starts vireon (SQLite, no Redis) in a scratch folder on a free loopback port, signs in with the
# built-in account, stores a finished standard run of 20 nodes (each with a node run) and drives
# wrk against POST /v1/execution/get of that run at 16 connections, the session's cookie on
# every request.
# Usage: bench/api.sh [seconds per run, default 5]
set -euo pipefail
secs="${1:-5}"
source "$(dirname "${BASH_SOURCE[0]}")/serve.sh"
vireon_serve
base="http://127.0.0.1:$port"
cookie="$(curl -s -D - -o /dev/null -X POST "$base/v1/user/login" \
  -d '{"name":"vireon","password":"Vireon@24"}' | awk -F'[:;] *' 'tolower($1)=="set-cookie" {print $2}')"
python3 - "$work/vireon.db" <<'PY'
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=5)
nodes = [{"instId": "n%d" % i, "name": "node %d" % i, "template": "code",
          "connections": ["n%d" % (i + 1)] if i < 19 else [], "parameters": {"code": "x = %d" % i}}
         for i in range(20)]
graph = {"workflowId": 1, "name": "bench", "engine": "standard", "user": "vireon", "apps": nodes}
db.execute("INSERT INTO execution (uid, workflow_id, name, mode, user, executor, status, engine, apps,"
           " create_at, update_at) VALUES ('1000000000000000001', 1, 'bench', 'trigger', 'vireon',"
           " 'vireon', 'done', 'standard', ?, '2026-03-10 10:00:00', '2026-03-10 10:00:01')",
           (json.dumps(graph),))
for i, n in enumerate(nodes):
    run = dict(n, runtime={"parameters": n["parameters"], "output": [{"result": i, "text": "done " * 10}],
                           "startAt": "2026-03-10 10:00:00.000", "endAt": "2026-03-10 10:00:00.050",
                           "status": "done", "template": "code", "name": n["name"], "cost": 50})
    db.execute("INSERT INTO app_inst (uid, execution_uid, workflow_id, node_id, user, apps, status)"
               " VALUES (?, '1000000000000000001', 1, ?, 'vireon', ?, 'done')",
               ("2%018d" % i, n["instId"], json.dumps(run)))
db.commit()
PY
script="$work/post.lua"
cat > "$script" <<LUA
wrk.method = "POST"
wrk.body = '{"uid":"1000000000000000001","engine":"standard"}'
wrk.headers["Cookie"] = "$cookie"
LUA
size="$(curl -s -X POST -H "Cookie: $cookie" -d '{"uid":"1000000000000000001","engine":"standard"}' \
  "$base/v1/execution/get" | wc -c)"
printf 'answer of /v1/execution/get: %s bytes\n' "$size"
printf '%-22s %6s %12s %10s %10s\n' path conns "requests/s" p50 p99
out="$(wrk -t4 -c16 -d"${secs}s" --latency -s "$script" "$base/v1/execution/get")"
rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
non2xx="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
printf '%-22s %6s %12s %10s %10s %s\n' /v1/execution/get 16 "$rps" "$p50" "$p99" "${non2xx:+non-2xx: $non2xx}"
