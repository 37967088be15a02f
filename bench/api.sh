#!/usr/bin/env bash
# Starts vireon (SQLite, no Redis) in a scratch folder on a free loopback port, signs in with the
# built-in account, saves 1,000 workflows and a finished standard run of 20 nodes (each with a
# node run), and drives wrk at 16 connections against POST /v1/workflow/list, POST
# /v1/execution/get of that run and, for comparison, GET /v1/workflow/engines.
# Usage: bench/api.sh [seconds per run, default 5]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/common.sh"
bench_prepare "$@"
bench_start
bench_sign_in
python3 - "$port" "$sid" <<'PY'
import http.client, json, sys
port, sid = int(sys.argv[1]), sys.argv[2]
c = http.client.HTTPConnection("127.0.0.1", port)
node = lambda i, t, n: {"instId": i, "name": i, "template": t, "positions": [10, 20], "connections": n,
                         "parameters": {}}
for k in range(1000):
    body = {"name": "bench %d" % k, "desc": "", "engine": "standard",
            "apps": [node("s", "start-trigger", ["n"]), node("n", "do-nothing", [])]}
    c.request("POST", "/v1/workflow/create", json.dumps(body), {"Cookie": "vireon_uid=" + sid})
    r = c.getresponse().read()
    assert b'"id"' in r, r
PY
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
printf 'wrk.method = "POST"\nwrk.body = "{}"\nwrk.headers["Cookie"] = "vireon_uid=%s"\n' "$sid" > "$work/list.lua"
printf 'wrk.method = "POST"\nwrk.body = [[{"uid":"1000000000000000001","engine":"standard"}]]\nwrk.headers["Cookie"] = "vireon_uid=%s"\n' \
  "$sid" > "$work/get.lua"
printf 'wrk.headers["Cookie"] = "vireon_uid=%s"\n' "$sid" > "$work/engines.lua"
# Measure answers, not refusals: the run reads back with its twenty node records.
curl -s -X POST "http://127.0.0.1:$port/v1/execution/get" -H "Cookie: vireon_uid=$sid" \
  -d '{"uid":"1000000000000000001","engine":"standard"}' | python3 -c '
import json, sys
r = json.load(sys.stdin)["response"]
assert "error" not in r, r
assert sum("runtime" in a for a in r["apps"]) == 20, r'
bench_header
bench_row /v1/workflow/list 16 "$secs" -s "$work/list.lua"
bench_row /v1/execution/get 16 "$secs" -s "$work/get.lua"
bench_row /v1/workflow/engines 16 "$secs" -s "$work/engines.lua"
