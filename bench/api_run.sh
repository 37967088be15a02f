#!/usr/bin/env bash
# Starts vireon (SQLite, no Redis) in a scratch folder on a free loopback port, signs in with the
# built-in account, saves a workflow of three nodes (start-trigger -> do-nothing -> do-nothing)
# for the fast engine and one for the standard engine, and drives wrk against POST
# /v1/workflow/run of each at 1, 16 and 64 connections. After each wrk run it waits until the
# runs stop finishing and counts those that did: standard runs as rows of the SQLite file with
# status "done", fast runs (kept in memory, the list endpoint holds only the last 100) as the
# server's "is finished with status:done" log lines. One line per case, with the server's
# resident size after it.
# Usage: bench/api_run.sh [seconds per run, default 5]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/common.sh"
bench_prepare "$@"
bench_start
bench_sign_in
# Prints "<fast id> <standard id>".
read -r fast_id std_id < <(python3 - "$port" "$sid" <<'PY'
import http.client, json, sys
port, sid = int(sys.argv[1]), sys.argv[2]
c = http.client.HTTPConnection("127.0.0.1", port)
h = {"Cookie": "vireon_uid=" + sid}
node = lambda i, t, n: {"instId": i, "name": i, "template": t, "connections": n, "parameters": {},
                        "positions": [0, 0]}
ids = []
for engine in ("fast", "standard"):
    body = {"name": "bench " + engine, "desc": "", "engine": engine,
            "apps": [node("s", "start-trigger", ["a"]), node("a", "do-nothing", ["b"]),
                     node("b", "do-nothing", [])]}
    c.request("POST", "/v1/workflow/create", json.dumps(body), h)
    r = json.loads(c.getresponse().read())["response"]
    assert "id" in r, r
    ids.append(str(r["id"]))
    # Measure runs, not refusals: one run through the endpoint is accepted.
    c.request("POST", "/v1/workflow/run", json.dumps({"id": r["id"]}), h)
    r = json.loads(c.getresponse().read())["response"]
    assert "error" not in r, r
print(*ids)
PY
)

# Runs finished so far: fast ones from the server's log, standard ones from the SQLite file.
finished() {
  if [[ $1 == fast ]]; then
    grep -c 'is finished with status:done' "$work/server.log" || true
  else
    python3 - "$work/vireon.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
# One execution table: the scratch settings leave split tables off.
print(db.execute("SELECT count(*) FROM execution WHERE engine='standard' AND status='done'").fetchone()[0])
PY
  fi
}

# settle ENGINE BEFORE ACCEPTED: waits until the case's accepted runs have finished, or the count
# has not moved for 3 s, or 120 s have passed, and prints the runs finished since BEFORE and the
# seconds waited after wrk's end.
settle() {
  local now last=-1 still=0 t0=$SECONDS
  while :; do
    now="$(finished "$1")"
    (( now - $2 >= $3 )) && break
    if [[ $now == "$last" ]]; then (( ++still >= 6 )) && break; else still=0; fi
    (( SECONDS - t0 >= 120 )) && break
    last="$now"
    sleep 0.5
  done
  echo "$(( now - $2 )) $(( SECONDS - t0 ))"
}

printf '%-9s %5s %11s %9s %9s %9s %9s %7s %7s\n' engine conns "requests/s" p50 p99 accepted finished "wait s" "rss MB"
for engine in fast standard; do
  id="$fast_id"
  [[ $engine == standard ]] && id="$std_id"
  printf 'wrk.method = "POST"\nwrk.body = [[{"id":%s}]]\nwrk.headers["Cookie"] = "vireon_uid=%s"\n' \
    "$id" "$sid" > "$work/run.lua"
  for c in 1 16 64; do
    before="$(finished "$engine")"
    out="$(wrk -t"$(( c < 4 ? c : 4 ))" -c"$c" -d"${secs}s" --latency -s "$work/run.lua" \
      "http://127.0.0.1:$port/v1/workflow/run")"
    rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
    p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
    p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
    # Answers other than 2xx are refusals, not runs.
    sent="$(awk '/requests in/ {print $1}' <<<"$out")"
    bad="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
    accepted=$(( sent - ${bad:-0} ))
    read -r done_runs waited < <(settle "$engine" "$before" "$accepted")
    rss="$(awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")"
    printf '%-9s %5s %11s %9s %9s %9s %9s %7s %7s\n' "$engine" "$c" "$rps" "$p50" "$p99" \
      "$accepted" "$done_runs" "$waited" "$rss"
  done
done
