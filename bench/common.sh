# Shared by the benchmark scripts (sourced): a scratch vireon on a free loopback port, and one
# table row of a wrk run.

# bench_prepare [seconds]: builds the server and sets build, secs (default 5), work (a scratch
# folder with conf/) and port; bench_start then runs the server there (VIREON_BIN, when set,
# names another executable, for before-and-after runs).
bench_prepare() {
  "$root/scripts/build.sh" vireon >/dev/null
  build="${VIREON_BUILD_DIR:-$root/build}"
  secs="${1:-5}"
  work="$(mktemp -d)"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  mkdir -p "$work/conf"
  printf 'httpport = %s\n' "$port" > "$work/conf/app.conf"
}

# Waits up to 5 s for the server's port.
bench_wait_port() {
  for _ in $(seq 100); do
    (echo > "/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
}

# Starts vireon in $work, stops it and removes $work on exit, and waits for its port.
bench_start() {
  (cd "$work" && exec "${VIREON_BIN:-$build/vireon}" >"$work/server.log" 2>&1) &
  pid=$!
  trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
  bench_wait_port
}

# Like bench_start, but the server's standard output goes through a filter that keeps only the
# runs' last lines ("is finished with status:") in $work/finished.log: a flood of fast runs logs
# several kilobytes per run, too much to keep and search.
bench_start_filtered() {
  mkfifo "$work/out"
  grep -F --line-buffered 'is finished with status:' <"$work/out" >"$work/finished.log" &
  filter=$!
  (cd "$work" && exec "${VIREON_BIN:-$build/vireon}" >"$work/out" 2>&1) &
  pid=$!
  trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; kill $filter 2>/dev/null; rm -rf "$work"' EXIT
  bench_wait_port
}

# Fast runs finished so far with status "done" (after bench_start_filtered).
bench_fast_done() { grep -c 'is finished with status:done' "$work/finished.log" || true; }

# The server's processor time so far, in clock ticks (user and system).
bench_cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

# bench_run_lua BODY [PAUSE_MS]: a wrk script that posts BODY with the session cookie and counts
# the answers by their body in each thread: accepted (no error), busy ("server busy") and other
# errors; at the end it prints "answers: accepted A busy B other O".
bench_run_lua() {
  cat <<LUA
wrk.method = "POST"
wrk.body = [[$1]]
wrk.headers["Cookie"] = "vireon_uid=$sid"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) accepted, busy, other = 0, 0, 0 end
$( (( ${2:-0} > 0 )) && echo "function delay() return $2 end")
function response(status, headers, body)
  if status ~= 200 then other = other + 1
  elseif body:find('"error"', 1, true) == nil then accepted = accepted + 1
  elseif body:find("server busy", 1, true) then busy = busy + 1
  else other = other + 1 end
end
function done(summary, latency, requests)
  local a, b, o = 0, 0, 0
  for _, t in ipairs(threads) do
    a = a + t:get("accepted"); b = b + t:get("busy"); o = o + t:get("other")
  end
  io.write(string.format("answers: accepted %d busy %d other %d\n", a, b, o))
end
LUA
}

# Signs in with the built-in account as the editor does and sets sid, the session cookie's value
# (the gate checks the session's account at every request).
bench_sign_in() {
  sid="$(curl -s -D - -o /dev/null -X POST "http://127.0.0.1:$port/v1/user/login" \
    -d '{"name":"vireon","password":"Vireon@24"}' | awk -F'[=;] *' 'tolower($1)=="set-cookie: vireon_uid" {print $2}')"
}

# After bench_sign_in: saves the published flows of bench/sync_api_flows.py (one per engine) and
# sets body, the 76-byte JSON they are called with, and $work/post.lua, a wrk script posting it.
bench_sync_api_flows() {
  body='{"id":12345,"name":"sensor-7","value":23.5,"unit":"celsius","ok":true,"n":1}'
  python3 "$root/bench/sync_api_flows.py" "$port" "$sid" "$body"
  printf 'wrk.method = "POST"\nwrk.body = [[%s]]\nwrk.headers["Content-Type"] = "application/json"\n' \
    "$body" > "$work/post.lua"
}

bench_header() { printf '%-22s %6s %12s %10s %10s\n' path conns "requests/s" p50 p99; }

# bench_row PATH CONNECTIONS SECONDS [wrk options...]: one wrk run against the path.
bench_row() {
  local path="$1" c="$2" secs="$3"
  shift 3
  local out rps p50 p99
  out="$(wrk -t"$(( c < 4 ? c : 4 ))" -c"$c" -d"${secs}s" --latency "$@" "http://127.0.0.1:$port$path")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  printf '%-22s %6s %12s %10s %10s\n' "$path" "$c" "$rps" "$p50" "$p99"
}
