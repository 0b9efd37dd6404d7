#!/usr/bin/env bash
# Builds the project and runs every benchmark (bench_*.exe, then the
# program's CPU hidden and shown: bench/tessun-cpu.sh, how quickly its window
# answers with a slow driver: bench/responsiveness.sh, its start-up with
# config.json files that are no configuration: bench/config-start.sh, then the
# whole program's: bench/whole-program.sh) under Wine, or only those named as
# arguments (for example: bash scripts/bench.sh bench_detection,
# bash scripts/bench.sh tessun-cpu, responsiveness, config-start, or whole).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TESSUN_BUILD:-$ROOT/build}"

# shellcheck source=common.sh
. "$ROOT/scripts/common.sh"
if [ -z "${TESSUN_NETNS_INSIDE:-}" ]; then
    tessun_setup_and_build "$ROOT" "$BUILD"
fi

# Like the tests, in a network namespace of its own, so that the driver's
# ports are the benchmark's alone.
tessun_enter_private_network "$ROOT/scripts/bench.sh" "$@"

STATE="$BUILD/bench-state"
mkdir -p "$STATE"
tessun_wine_env "$BUILD"
trap tessun_end_session EXIT
tessun_start_display_and_prefix "$STATE"
# The virtual microphone that the whole program's benchmarks play into.
tessun_start_microphone "$STATE" >/dev/null

if [ "$#" -gt 0 ]; then
    benches=("$@")
else
    benches=()
    for exe in "$BUILD"/bench_*.exe; do
        [ -e "$exe" ] && benches+=("$(basename "$exe" .exe)")
    done
fi
for name in "${benches[@]}"; do
    case "$name" in
    whole | tessun-cpu | responsiveness | config-start)
        continue
        ;;
    esac
    echo "== $name"
    (cd "$BUILD" && "$WINE64" "./$name.exe")
done
# Tessun.exe's CPU time hidden in the tray and with its window shown.
if [ "$#" -eq 0 ] || printf '%s\n' "$@" | grep -qx tessun-cpu; then
    echo "== tessun-cpu"
    TESSUN_BENCH_ENV=1 TESSUN_XVFB_PID="$TESSUN_XVFB_PID" bash "$ROOT/bench/tessun-cpu.sh"
fi
# The window's answers to a window message while the driver is slow.
if [ "$#" -eq 0 ] || printf '%s\n' "$@" | grep -qx responsiveness; then
    echo "== responsiveness"
    TESSUN_BENCH_ENV=1 bash "$ROOT/bench/responsiveness.sh" "$BUILD"
fi
# Tessun.exe's start-up with config.json files that are no configuration.
if [ "$#" -eq 0 ] || printf '%s\n' "$@" | grep -qx config-start; then
    echo "== config-start"
    TESSUN_BENCH_ENV=1 bash "$ROOT/bench/config-start.sh"
fi
# The whole program: detection table, latency and CPU ("whole" runs only these).
if [ "$#" -eq 0 ] || printf '%s\n' "$@" | grep -qx whole; then
    bash "$ROOT/bench/whole-program.sh" "$BUILD"
fi
