#!/usr/bin/env bash
# Mutex waits per request of the published synchronous API (the flows of bench/sync_api.sh): how
# often an I/O thread found a lock held by another, counted by a uprobe on the C library's
# __lll_lock_wait (perf, as root) while wrk drives one engine's flow. Prints the waits per request
# and where they came from: the first function with a frame pointer above the wait, the caller
# of the function that took the lock (the C library keeps no frame pointers). A Release build
# with -fno-omit-frame-pointer names them (VIREON_BIN); another shows little. Unlike wall-clock
# figures on a shared machine, the count moves little from run to run and shows a lock that
# every thread takes.
# Usage: bench/sync_api_lock_waits.sh [seconds, default 3] [engine, default fast] [connections, default 64]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/bench/common.sh"
engine="${2:-fast}"
conns="${3:-64}"
libc="$(ldconfig -p | awk '/libc\.so\.6 .*x86-64/ {print $NF; exit}')"
perf probe -q -x "$libc" --add __lll_lock_wait 2>/dev/null || true
bench_prepare "${1:-3}"
printf 'ConsumerStartDelayMs = 0\n' >> "$work/conf/app.conf"
bench_start
bench_sign_in
bench_sync_api_flows
url="http://127.0.0.1:$port/v1/api/vireon/bench/$engine"
wrk -t4 -c"$conns" -d2s -s "$work/post.lua" "$url" >/dev/null  # warm-up
perf record -q -e probe_libc:__lll_lock_wait --call-graph fp -o "$work/waits.data" -p "$pid" \
  -- sleep "$secs" >/dev/null 2>&1 &
recorder=$!
out="$(wrk -t4 -c"$conns" -d"${secs}s" -s "$work/post.lua" "$url")"
wait "$recorder" || true
requests="$(awk '/requests in/ {print $1}' <<<"$out")"
perf script -i "$work/waits.data" -F ip,sym 2>/dev/null | python3 -c '
import collections, re, sys
requests = int(sys.argv[1])
skip = re.compile(r"lll_lock|pthread_mutex|__GI_|mutex_lock|lock_guard|unique_lock|AdaptiveMutex|^\[unknown\]")
callers, total, stack = collections.Counter(), 0, []
def flush():
    global total
    if stack:
        total += 1
        frames = [f for f in stack if not skip.search(f)]
        callers[frames[0] if frames else "?"] += 1
for line in list(sys.stdin) + [""]:
    if line.strip():
        parts = line.strip().split(" ", 1)
        stack.append(parts[1] if len(parts) > 1 else parts[0])
    else:
        flush()
        stack = []
print(f"{requests} requests, {total} waits, {total / max(requests, 1):.3f} a request")
for name, n in callers.most_common(10):
    print(f"{n:7d} {100 * n / max(total, 1):5.1f}%  {name[:150]}")
' "$requests"
