#!/usr/bin/env bash
# Start-up of the real Tessun.exe under Wine with config.json files that are
# no configuration: for each, the seconds from the start until the tray icon
# shows and the process's peak memory (its highest resident set size), beside
# a start without config.json. Prints figures; nothing passes or fails.
#
#   bash bench/config-start.sh [Tessun.exe to measure]   (default: the build's)
#
# Run alone (it sets up the build, a private display and the Wine prefix) or
# from scripts/bench.sh, which has done that already. The program runs as a
# user of its own, "tessun-bench", whose folder in the prefix is made for the
# run and removed after it (Wine names the user, and so the user's folders,
# after USER), so the prefix user's settings stay as they were.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TESSUN_BUILD:-$ROOT/build}"
BENCH_USER=tessun-bench

# shellcheck source=../scripts/common.sh
. "$ROOT/scripts/common.sh"
tessun_bench_begin "$ROOT" "$BUILD"
PROGRAM="$(realpath "${1:-$BUILD/Tessun.exe}")"

work="$(mktemp -d)"
user_dir="$WINEPREFIX/drive_c/users/$BENCH_USER"
tessun_pid=""
stop_program() {
    if [ -n "$tessun_pid" ] && kill -0 "$tessun_pid" 2>/dev/null; then
        probe exit >/dev/null 2>&1 || true
        for _ in $(seq 1 100); do
            kill -0 "$tessun_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$tessun_pid" 2>/dev/null || true
        wait "$tessun_pid" 2>/dev/null || true
    fi
    tessun_pid=""
}
cleanup() {
    set +e
    stop_program
    tessun_bench_end_session
    rm -rf "$work" "$user_dir"
}
trap cleanup EXIT
tessun_bench_start_session

probe() { "$WINE64" "$BUILD/tessun_window_probe.exe" "$@"; }

# One start: config.json from the file $1 (or none when empty), labelled $2.
measure() {
    local config="$1" label="$2"
    local folder="$user_dir/AppData/Roaming/Tessun"
    rm -rf "$user_dir"
    mkdir -p "$folder"
    if [ -n "$config" ]; then
        cp "$config" "$folder/config.json"
    fi
    local started ended
    started=$(date +%s%N)
    (cd "$work" && USER="$BENCH_USER" exec "$WINE64" "$PROGRAM" --minimized >"$work/tessun.out" 2>&1) &
    tessun_pid=$!
    local shown=0
    for _ in $(seq 1 1200); do
        if probe tray-exists >/dev/null 2>&1; then
            shown=1
            break
        fi
        kill -0 "$tessun_pid" 2>/dev/null || break
        sleep 0.05
    done
    ended=$(date +%s%N)
    local peak_kb
    peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$tessun_pid/status" 2>/dev/null || echo 0)
    stop_program
    if [ "$shown" -eq 1 ]; then
        awk -v l="$label" -v ns=$((ended - started)) -v kb="${peak_kb:-0}" 'BEGIN {
            printf "%-44s tray icon after %6.2f s, peak memory %7.1f MB\n", l, ns / 1e9, kb / 1024 }'
    else
        echo "$label: the tray icon did not show within a minute"
    fi
    local backups
    backups=$(find "$folder" -maxdepth 1 -name 'config.json.corrupted.*' | wc -l)
    echo "    corrupt-file backups made: $backups"
}

echo "Tessun.exe: $PROGRAM"
measure "" "no config.json"
head -c 50000000 /dev/zero | tr '\0' '[' >"$work/brackets.json"
measure "$work/brackets.json" "50 MB of \"[\""
# Closed nestings inside an object: well-formed JSON objects.
nested() { python3 -c 'import sys; n = int(sys.argv[1]); sys.stdout.write("{\"a\": " + "[" * n + "]" * n + "}")' "$1"; }
nested 5000000 >"$work/nested.json"
measure "$work/nested.json" "an object nesting 5,000,001 levels (10 MB)"
nested 300 >"$work/deep.json"
measure "$work/deep.json" "an object nesting 301 levels (607 bytes)"
