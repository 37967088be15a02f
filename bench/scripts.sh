#!/usr/bin/env bash
# Start-to-output time of a trivial Python, PHP and shell node (build/bench/scripts_bench, median
# of 50 runs) beside the bare interpreters on the same scripts under hyperfine (median of 50), and
# of the embedded JavaScript and Lua nodes, "go_vm" and a warm Go plug-in call.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" scripts_bench >/dev/null
build="${VIREON_BUILD_DIR:-$root/build}"
runs="${1:-50}"
"$build/bench/scripts_bench" "$runs"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo 'print(1)' > "$work/t.py"
echo '<?php echo 1;' > "$work/t.php"
echo 'echo 1' > "$work/t.sh"
for cmd in "python3 $work/t.py" "php $work/t.php" "sh $work/t.sh"; do
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/h.json" "$cmd" >/dev/null
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%-14s median %.2f ms  (bare, hyperfine)" % (sys.argv[2], r["median"]*1000))' \
    "$work/h.json" "${cmd%% *}"
done
