#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Vireon need, and those named as
# arguments (scripts/test.sh adds the editor's browser). Idempotent and quiet when all are there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries of the stack
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev zlib1g-dev libdeflate-dev libxml2-dev libgumbo-dev
  libre2-dev duktape-dev liblua5.1-0-dev libssh-dev libmaxminddb-dev
  # the test geolocation database is written with the Perl writer
  libmaxmind-db-writer-perl
  libsoci-dev libsqlite3-dev libmariadb-dev libpq-dev libhiredis-dev libjemalloc2
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev wrk tzdata hyperfine
  # interpreters of the script nodes (node.js below, with the chart node's)
  python3 php-cli yaegi golang-go
  # services the tests start on loopback
  redis-server mariadb-server postgresql
  # sshd for the SSH node's tests (each test starts its own on loopback)
  openssh-server
  # the database node's SQL Server client: unixODBC and FreeTDS's driver
  unixodbc-dev tdsodbc
  # the browser of the webpage-screenshot node
  chromium
  # node.js for the JavaScript nodes and the chart node's ECharts renderer; rsvg-convert makes
  # PNG and PDF of the chart's SVG
  nodejs librsvg2-bin
)
# npm installs the renderer's echarts package at build time; some Node.js builds carry their own.
command -v npm >/dev/null 2>&1 || packages+=(npm)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  # "install ok installed" is the only state that counts as present
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The packaged services must not keep running on their default ports: tests start their own.
for svc in redis-server mariadb ssh; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    $SUDO systemctl stop "$svc" || true
    $SUDO systemctl disable "$svc" >/dev/null 2>&1 || true
  fi
done
