# Shared by the benchmark scripts (sourced): a scratch vireon on a free loopback port, and one
# table row of a wrk run.

# bench_prepare [seconds]: builds the server and sets build, secs (default 5), work (a scratch
# folder with conf/) and port; bench_start then runs the server there.
bench_prepare() {
  "$root/scripts/build.sh" vireon >/dev/null
  build="${VIREON_BUILD_DIR:-$root/build}"
  secs="${1:-5}"
  work="$(mktemp -d)"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  mkdir -p "$work/conf"
  printf 'httpport = %s\n' "$port" > "$work/conf/app.conf"
}

# Starts vireon in $work, stops it and removes $work on exit, and waits for its port.
bench_start() {
  (cd "$work" && exec "$build/vireon" >"$work/server.log" 2>&1) &
  pid=$!
  trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 100); do
    (echo > "/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
}

# Signs in with the built-in account as the editor does and sets sid, the session cookie's value
# (the gate checks the session's account at every request).
bench_sign_in() {
  sid="$(curl -s -D - -o /dev/null -X POST "http://127.0.0.1:$port/v1/user/login" \
    -d '{"name":"vireon","password":"Vireon@24"}' | awk -F'[=;] *' 'tolower($1)=="set-cookie: vireon_uid" {print $2}')"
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
