#!/usr/bin/env bash
# The whole program's benchmarks, run by scripts/bench.sh once the display,
# the Wine prefix and the virtual microphone are up (it exports their
# variables). Prints figures; nothing passes or fails.
#   1. the detection table and the cover-to-tap latency (tessun_whole_bench.exe)
#   2. CPU of Tessun.exe hidden in the tray with the microphone live, over
#      60 s, as a percentage of one core, beside an idle Wine GUI program that
#      sleeps 50 ms per pass, both measured at the same time.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-${TESSUN_BUILD:-$ROOT/build}}"
WINE64="${WINE64:-/usr/lib/wine/wine64}"
if [ -z "${TESSUN_TEST_MIC:-}" ]; then
    echo "whole-program bench: no virtual microphone; run it through scripts/bench.sh"
    exit 0
fi
SECONDS_MEASURED="${TESSUN_BENCH_CPU_SECONDS:-60}"

for program in Tessun.exe tessun_sim_driver.exe tessun_whole_bench.exe tessun_idle_gui.exe; do
    if [ ! -f "$BUILD/$program" ]; then
        echo "whole-program bench: $program was not built; skipped"
        exit 0
    fi
done

echo "== tessun_whole_bench"
(cd "$BUILD" && "$WINE64" ./tessun_whole_bench.exe </dev/null)

echo "== CPU of the hidden program"
pids=()
stop_all() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
}
trap stop_all EXIT

# CPU seconds (user + system) of a process so far.
cpu_seconds() {
    awk -v tck="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / tck }' "/proc/$1/stat"
}

STATE="$BUILD/bench-state"
mkdir -p "$STATE"
# The settings and the profile that tessun_whole_bench left in the prefix.
"$WINE64" "$BUILD/tessun_sim_driver.exe" --microphone "$TESSUN_TEST_MIC" </dev/null >"$STATE/cpu-driver.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
    grep -q "listening on" "$STATE/cpu-driver.log" && break
    sleep 0.1
done
"$WINE64" "$BUILD/Tessun.exe" --minimized </dev/null >"$STATE/cpu-tessun.log" 2>&1 &
app=$!
pids+=("$app")
"$WINE64" "$BUILD/tessun_idle_gui.exe" $((SECONDS_MEASURED + 30)) </dev/null >/dev/null 2>&1 &
idle=$!
pids+=("$idle")
sleep 15 # start-up over: window made, driver found, capture running
app0="$(cpu_seconds "$app")"
idle0="$(cpu_seconds "$idle")"
sleep "$SECONDS_MEASURED"
app1="$(cpu_seconds "$app")"
idle1="$(cpu_seconds "$idle")"
awk -v a0="$app0" -v a1="$app1" -v i0="$idle0" -v i1="$idle1" -v s="$SECONDS_MEASURED" 'BEGIN {
    a = (a1 - a0) / s * 100; i = (i1 - i0) / s * 100;
    printf "  Tessun.exe --minimized, microphone live: %.2f %% of one core over %d s\n", a, s;
    printf "  idle Wine GUI program (50 ms sleep per pass): %.2f %% of one core, same %d s\n", i, s;
    printf "  on top of the idle baseline: %.2f %% of one core\n", a - i;
}'
"$WINE64" "$BUILD/tessun_window_probe.exe" exit </dev/null >/dev/null 2>&1 || true
for _ in $(seq 1 100); do
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
done
