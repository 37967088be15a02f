# Sourced by the HTTP benchmarks: builds vireon, then serves it from a scratch folder on a free
# loopback port until the script ends. Sets root, build, work, port and pid; the caller may
# write more files into "$work" before calling vireon_serve.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" vireon >/dev/null
build="${VIREON_BUILD_DIR:-$root/build}"
work="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/conf"
printf 'httpport = %s\n' "$port" > "$work/conf/app.conf"

vireon_serve() {
  (cd "$work" && exec "$build/vireon" >"$work/server.log" 2>&1) &
  pid=$!
  trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 100); do
    (echo > "/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
}
