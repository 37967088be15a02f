#!/usr/bin/env bash
# Starts vireon (SQLite, no Redis) in a scratch folder on a free loopback port, signs in with the
# built-in account, saves and enables a published "sync-api" -> "workflow-output" workflow for
# the fast engine and one for the standard engine (the output is the request's 76-byte JSON body
# with "processed":true added, its fields resolved from the trigger's output), checks one answer
# of each, and drives wrk against POST /v1/api/vireon/bench/<engine> at 1, 16 and 64
# connections: requests/s, p50, p99. The fast flow's one connection runs again last ("fast full"):
# by then its runs fill the fast store's budget, as on a server that has been busy a while, and
# each new run drops old ones.
# A second target (an URL that answers a POST with a JSON body, another server's flow, say) gets
# the same rows, for side-by-side runs. Beside each own row: the server's processor time (user and
# system, from /proc) per request.
# Usage: bench/sync_api.sh [seconds per run, default 5] [other URL]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/common.sh"
other="${2:-}"
bench_prepare "${1:-5}"
printf 'ConsumerStartDelayMs = 0\n' >> "$work/conf/app.conf"
bench_start
bench_sign_in
bench_sync_api_flows
row() {  # row LABEL URL CONNECTIONS [own: print this server's processor time per request]
  local out rps p50 p99 bad n cpu0 cpu1 us=-
  cpu0="$(bench_cpu_ticks)"
  out="$(wrk -t"$(( $3 < 4 ? $3 : 4 ))" -c"$3" -d"${secs}s" --latency -s "$work/post.lua" "$2")"
  cpu1="$(bench_cpu_ticks)"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  bad="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
  n="$(awk '/requests in/ {print $1}' <<<"$out")"
  if [[ ${4:-} == own ]]; then
    us="$(awk -v t="$(( cpu1 - cpu0 ))" -v hz="$(getconf CLK_TCK)" -v n="$n" \
      'BEGIN {printf "%.0f", (n > 0) ? 1e6 * t / hz / n : 0}')"
  fi
  printf '%-10s %5s %11s %9s %9s %8s %7s\n' "$1" "$3" "$rps" "$p50" "$p99" "${bad:-0}" "$us"
}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %5s %11s %9s %9s %8s %7s\n' target conns "requests/s" p50 p99 non-2xx "us/req"
for engine in fast standard; do
  for c in 1 16 64; do row "$engine" "http://127.0.0.1:$port/v1/api/vireon/bench/$engine" "$c" own; done
  if [[ $engine == fast ]]; then row "fast full" "http://127.0.0.1:$port/v1/api/vireon/bench/fast" 1 own; fi
done
if [[ -n $other ]]; then
  for c in 1 16 64; do row other "$other" "$c"; done
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
