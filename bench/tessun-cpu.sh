#!/usr/bin/env bash
# CPU time of the real Tessun.exe under Wine and Xvfb: 30 s hidden in the
# tray, then 10 s with its window shown. Prints the seconds of CPU that the
# program's process and the X server used in each phase, and the share of one
# core. Nothing passes or fails.
#
# Run alone (it sets up the build, a private display and the Wine prefix) or
# from scripts/bench.sh, which has done that already.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TESSUN_BUILD:-$ROOT/build}"
HIDDEN_SECONDS="${TESSUN_CPU_HIDDEN_SECONDS:-30}"
SHOWN_SECONDS="${TESSUN_CPU_SHOWN_SECONDS:-10}"

# shellcheck source=../scripts/common.sh
. "$ROOT/scripts/common.sh"
tessun_bench_begin "$ROOT" "$BUILD"

work="$(mktemp -d)"
tessun_pid=""
cleanup() {
    set +e
    if [ -n "$tessun_pid" ] && kill -0 "$tessun_pid" 2>/dev/null; then
        kill "$tessun_pid"
        wait "$tessun_pid" 2>/dev/null
    fi
    tessun_bench_end_session
    rm -rf "$work"
}
trap cleanup EXIT
tessun_bench_start_session

probe() { "$WINE64" "$BUILD/tessun_window_probe.exe" "$@"; }

# User plus system CPU time of a process, in clock ticks.
ticks() {
    if [ -n "$1" ] && [ -r "/proc/$1/stat" ]; then
        awk '{ print $14 + $15 }' "/proc/$1/stat"
    else
        echo 0
    fi
}
hz="$(getconf CLK_TCK)"
report() { # phase seconds tessun_ticks xvfb_ticks
    awk -v phase="$1" -v secs="$2" -v t="$3" -v x="$4" -v hz="$hz" 'BEGIN {
        printf "%-8s %3d s: Tessun.exe %7.3f s CPU (%5.1f %% of a core), Xvfb %7.3f s CPU (%5.1f %%)\n",
            phase, secs, t / hz, 100 * t / hz / secs, x / hz, 100 * x / hz / secs }'
}

xvfb_pid="${TESSUN_XVFB_PID:-}"

# The program's per-user folder is left as it was found.
(cd "$work" && exec "$WINE64" "$BUILD/Tessun.exe" --minimized >"$work/tessun.out" 2>&1) &
tessun_pid=$!
probe find 30000 >/dev/null
grep -q 'Tessun.exe' "/proc/$tessun_pid/cmdline" || echo "warning: process $tessun_pid is not Tessun.exe" >&2
sleep 3 # past the start-up work

t0="$(ticks "$tessun_pid")"; x0="$(ticks "$xvfb_pid")"
sleep "$HIDDEN_SECONDS"
t1="$(ticks "$tessun_pid")"; x1="$(ticks "$xvfb_pid")"

probe show
probe wait-visible 1 10000
sleep 1
t2="$(ticks "$tessun_pid")"; x2="$(ticks "$xvfb_pid")"
sleep "$SHOWN_SECONDS"
t3="$(ticks "$tessun_pid")"; x3="$(ticks "$xvfb_pid")"

probe exit
wait "$tessun_pid" || true
tessun_pid=""

echo "Tessun.exe CPU time (clock ticks of $((1000 / hz)) ms)"
report hidden "$HIDDEN_SECONDS" $((t1 - t0)) $((x1 - x0))
report shown "$SHOWN_SECONDS" $((t3 - t2)) $((x3 - x2))
