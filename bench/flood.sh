#!/usr/bin/env bash
# A flood of fast runs through POST /v1/workflow/run, and what the server holds during and after
# it. Starts vireon (SQLite, no Redis) in a scratch folder, saves a fast workflow of three nodes
# (start-trigger -> do-nothing -> do-nothing) and drives wrk against it for the flood's length;
# then sends nothing for a while. Each second it prints the resident size (VmRSS), the runs
# finished so far (the server's "is finished with status:" lines, filtered from its standard
# output as they come, so no log of the whole flood is kept) and the thread count. At the end it
# counts wrk's answers by their body: accepted runs (no error), busy refusals ("server busy")
# and other errors; checks that every accepted run finished and none ended otherwise than
# "done"; and times one more run sent after the flood.
# Usage: bench/flood.sh [flood seconds, default 120] [seconds after, default 150]
#                       [connections, default 64] [pause per request in ms, default 0]
#                       [target: run (default) or sync]
# A pause sets a steady rate of at most connections * 1000 / pause runs per second. The target
# sync floods a published synchronous API instead ("sync-api" -> "workflow-output", fast engine,
# no verification, anonymous callers, body {"n":1}): each answer waits for its run. The
# environment's FAST_STORE_MAX_BYTES, when set, is the server's FastStoreMaxBytes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/common.sh"
bench_prepare "${1:-120}"
after="${2:-150}"
conns="${3:-64}"
pause="${4:-0}"
target="${5:-run}"
if [[ -n ${FAST_STORE_MAX_BYTES:-} ]]; then
  printf 'FastStoreMaxBytes = %s\n' "$FAST_STORE_MAX_BYTES" >> "$work/conf/app.conf"
fi

bench_start_filtered
bench_sign_in

id="$(python3 - "$port" "$sid" "$target" <<'PY'
import http.client, json, sys
port, sid, target = int(sys.argv[1]), sys.argv[2], sys.argv[3]
c = http.client.HTTPConnection("127.0.0.1", port)
h = {"Cookie": "vireon_uid=" + sid}
def call(path, body):
    c.request("POST", path, json.dumps(body), h)
    return json.loads(c.getresponse().read())["response"]
node = lambda i, t, n, p={}: {"instId": i, "name": i, "template": t, "connections": n,
                              "parameters": p, "positions": [0, 0]}
if target == "sync":
    api = {"method": "POST", "module": "flood", "function": "fast", "login_verification": "None"}
    apps = [node("api", "sync-api", ["out"], api),
            node("out", "workflow-output", [], {"workflow_output": '{"ok":true}'})]
else:
    apps = [node("s", "start-trigger", ["a"]), node("a", "do-nothing", ["b"]),
            node("b", "do-nothing", [])]
r = call("/v1/workflow/create", {"name": "flood", "desc": "", "engine": "fast", "apps": apps})
assert "id" in r, r
if target == "sync":
    assert "error" not in call("/v1/workflow/enabled", {"id": r["id"], "enabled": True})
print(r["id"])
PY
)"

if [[ $target == sync ]]; then
  url="http://127.0.0.1:$port/v1/api/vireon/flood/fast"
  # Anonymous callers: no session cookie.
  bench_run_lua '{"n":1}' "$pause" | sed 's|^wrk.headers\["Cookie"\].*|wrk.headers["Content-Type"] = "application/json"|' >"$work/flood.lua"
else
  url="http://127.0.0.1:$port/v1/workflow/run"
  bench_run_lua "{\"id\":$id}" "$pause" >"$work/flood.lua"
fi

finished() { wc -l <"$work/finished.log"; }
rss() { awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$pid/status"; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
cpu0="$(bench_cpu_ticks)"
wrk -t"$(( conns < 4 ? conns : 4 ))" -c"$conns" -d"${secs}s" -s "$work/flood.lua" \
  "$url" >"$work/wrk.out" &
wrk_pid=$!
printf '%6s %8s %10s %9s %8s\n' second phase finished "rss MB" threads
start=$SECONDS
last=0
while :; do
  sleep 1
  t=$(( SECONDS - start ))  # a loaded machine makes a round take longer than its second
  phase=flood
  kill -0 "$wrk_pid" 2>/dev/null || phase=after
  [[ $phase == after && $last == 0 ]] && last=$t
  now="$(finished)"
  printf '%6s %8s %10s %9s %8s\n' "$t" "$phase" "$now" "$(rss)" "$(threads)"
  [[ $last != 0 ]] && (( t - last >= after )) && break
done
wait "$wrk_pid" || true
cpu1="$(bench_cpu_ticks)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
grep -E 'Requests/sec|requests in|answers:' "$work/wrk.out"
read -r accepted busy other < <(awk '/^answers:/ {print $3, $5, $7}' "$work/wrk.out")
done_runs="$(bench_fast_done)"
ended_otherwise=$(( $(finished) - done_runs ))
echo "accepted $accepted, busy $busy, other errors $other; finished done $done_runs, ended otherwise $ended_otherwise"
awk -v t="$(( cpu1 - cpu0 ))" -v hz="$(getconf CLK_TCK)" -v n="$done_runs" \
  'BEGIN {if (n > 0) printf "server processor time %.1f s, %.0f us per finished run\n", t / hz, 1e6 * t / hz / n}'
if (( done_runs >= accepted && ended_otherwise == 0 )); then
  echo "every accepted run finished (the excess, at most the connections, was in flight at wrk's end)"
else
  echo "LOST: $(( accepted - done_runs )) accepted runs did not finish"
fi

# One more run after the flood: how long until it has finished.
before="$(finished)"
t0=$(date +%s.%N)
if [[ $target == sync ]]; then
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"n":1}' "$url"
else
  curl -s -o /dev/null -X POST -b "vireon_uid=$sid" -d "{\"id\":$id}" "$url"
fi
for _ in $(seq 1000); do
  (( $(finished) > before )) && break
  sleep 0.01
done
awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "one run after the flood finished in %.2f s\n", b - a}'
