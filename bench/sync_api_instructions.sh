#!/usr/bin/env bash
# Instructions per request of the published synchronous API (the flows of bench/sync_api.sh), all
# of the server's threads counted by callgrind: unlike wall-clock figures on a shared machine, the
# count repeats to within a fraction of a percent, so a change's saving shows on one run.
# Starts vireon under valgrind in a scratch folder, warms each flow up, then counts N calls on one
# keep-alive connection per engine, three times. Prints "engine instructions/request" rows; with
# CALLGRIND_KEEP=DIR the dumps are kept there for callgrind_annotate.
# Usage: bench/sync_api_instructions.sh [calls per window, default 200]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/common.sh"
calls="${1:-200}"
bench_prepare 1
printf 'ConsumerStartDelayMs = 0\n' >> "$work/conf/app.conf"
(cd "$work" && exec valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.%p" \
  "${VIREON_BIN:-$build/vireon}" >"$work/server.log" 2>&1) &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 600); do
  (echo > "/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
bench_sign_in
bench_sync_api_flows
calls_of() {  # calls_of ENGINE COUNT: COUNT calls on one connection
  python3 - "$port" "$1" "$2" "$body" <<'PY'
import http.client, sys
port, engine, n, body = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
c = http.client.HTTPConnection("127.0.0.1", port)
for _ in range(n):
    c.request("POST", "/v1/api/vireon/bench/" + engine, body, {"Content-Type": "application/json"})
    assert c.getresponse().read().endswith(b'"processed":true}')
PY
}
# Three windows per engine, the median printed: a window that took a periodic task (a checkpoint
# of SQLite's log, say) stands out beside the other two.
printf '%-10s %14s  %s\n' engine "instr/request" "(the three windows)"
for engine in fast standard; do
  calls_of "$engine" 50
  counts=()
  for w in 1 2 3; do
    callgrind_control -z "$pid" >/dev/null 2>&1
    callgrind_control -i on "$pid" >/dev/null 2>&1
    calls_of "$engine" "$calls"
    callgrind_control -i off "$pid" >/dev/null 2>&1
    callgrind_control -d "$engine-$w" "$pid" >/dev/null 2>&1
    dump="$(ls -t "$work"/cg.* | head -1)"
    total="$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); if (!t) t = $1} END {print t}')"
    counts+=("$(( total / calls ))")
    if [[ -n ${CALLGRIND_KEEP:-} ]]; then mkdir -p "$CALLGRIND_KEEP" && cp "$dump" "$CALLGRIND_KEEP/$engine-$w.callgrind"; fi
  done
  median="$(printf '%s\n' "${counts[@]}" | sort -n | sed -n 2p)"
  printf '%-10s %14s  (%s)\n' "$engine" "$median" "${counts[*]}"
done
