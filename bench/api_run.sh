#!/usr/bin/env bash
# Starts vireon (SQLite, no Redis) in a scratch folder on a free loopback port, signs in with the
# built-in account, saves a workflow of three nodes (start-trigger -> do-nothing -> do-nothing)
# for the fast engine and one for the standard engine, and drives wrk at 1, 16 and 64
# connections against POST /v1/workflow/run of each and POST /v1/workflow/test of the fast graph.
# wrk's answers are counted by their body: accepted runs, busy refusals ("server busy") and other
# errors. After each case it waits until the runs stop finishing and counts those that did:
# standard runs as rows of the SQLite file with status "done", fast runs (kept in memory, the
# list endpoint holds only the last 100) as the server's "is finished with status:done" lines,
# filtered from its standard output. One line per case, with the server's processor time per
# accepted run and its resident size after the case.
# Usage: bench/api_run.sh [seconds per run, default 5]; BENCH_CASES narrows the cases (any of
# fast-run fast-test standard-run).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/common.sh"
bench_prepare "$@"
bench_start_filtered
bench_sign_in
# Prints "<fast id> <standard id>", then the fast graph as the test endpoint takes it.
{ read -r fast_id std_id; read -r test_body; } < <(python3 - "$port" "$sid" <<'PY'
import http.client, json, sys
port, sid = int(sys.argv[1]), sys.argv[2]
c = http.client.HTTPConnection("127.0.0.1", port)
h = {"Cookie": "vireon_uid=" + sid}
node = lambda i, t, n: {"instId": i, "name": i, "template": t, "connections": n, "parameters": {},
                        "positions": [0, 0]}
apps = [node("s", "start-trigger", ["a"]), node("a", "do-nothing", ["b"]), node("b", "do-nothing", [])]
ids = []
for engine in ("fast", "standard"):
    body = {"name": "bench " + engine, "desc": "", "engine": engine, "apps": apps}
    c.request("POST", "/v1/workflow/create", json.dumps(body), h)
    r = json.loads(c.getresponse().read())["response"]
    assert "id" in r, r
    ids.append(str(r["id"]))
    # Measure runs, not refusals: one run through the endpoint is accepted.
    c.request("POST", "/v1/workflow/run", json.dumps({"id": r["id"]}), h)
    r = json.loads(c.getresponse().read())["response"]
    assert "error" not in r, r
test = json.dumps({"name": "bench test", "desc": "", "engine": "fast", "apps": apps})
c.request("POST", "/v1/workflow/test", test, h)
r = json.loads(c.getresponse().read())["response"]
assert "error" not in r, r
print(*ids)
print(test)
PY
)

# Runs finished so far: fast ones from the filtered log, standard ones from the SQLite file.
finished() {
  if [[ $1 == fast ]]; then
    bench_fast_done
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

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-14s %5s %11s %8s %8s %8s %6s %8s %6s %8s %6s\n' case conns "requests/s" p50 p99 \
  accepted busy finished "wait s" "us/run" "rss MB"
for case in ${BENCH_CASES:-fast-run fast-test standard-run}; do
  engine="${case%%-*}"
  if [[ $case == fast-test ]]; then
    path=/v1/workflow/test
    body="$test_body"
  else
    path=/v1/workflow/run
    id="$fast_id"
    [[ $engine == standard ]] && id="$std_id"
    body="{\"id\":$id}"
  fi
  bench_run_lua "$body" > "$work/run.lua"
  for c in 1 16 64; do
    before="$(finished "$engine")"
    cpu0="$(bench_cpu_ticks)"
    out="$(wrk -t"$(( c < 4 ? c : 4 ))" -c"$c" -d"${secs}s" --latency -s "$work/run.lua" \
      "http://127.0.0.1:$port$path")"
    rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
    p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
    p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
    read -r accepted busy other < <(awk '/^answers:/ {print $3, $5, $7}' <<<"$out")
    read -r done_runs waited < <(settle "$engine" "$before" "$accepted")
    cpu1="$(bench_cpu_ticks)"
    us="$(awk -v t="$(( cpu1 - cpu0 ))" -v hz="$(getconf CLK_TCK)" -v n="$accepted" \
      'BEGIN {printf "%.0f", (n > 0) ? 1e6 * t / hz / n : 0}')"
    rss="$(awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")"
    (( other > 0 )) && echo "$case at $c connections: $other answers with another error"
    printf '%-14s %5s %11s %8s %8s %8s %6s %8s %6s %8s %6s\n' "$case" "$c" "$rps" "$p50" "$p99" \
      "$accepted" "$busy" "$done_runs" "$waited" "$us" "$rss"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
