#!/usr/bin/env bash
# Builds the project and runs every benchmark under Wine: the programs
# bench_*.exe and the scripts bench/*.sh, or only those named as arguments (for
# example: bash scripts/bench.sh bench_detection tessun-cpu).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TESSUN_BUILD:-$ROOT/build}"

# shellcheck source=common.sh
. "$ROOT/scripts/common.sh"
tessun_setup_and_build "$ROOT" "$BUILD"

STATE="$BUILD/bench-state"
mkdir -p "$STATE"
tessun_wine_env "$BUILD"
cleanup() {
    set +e
    tessun_stop_wineserver
    tessun_stop_xvfb
}
trap cleanup EXIT
tessun_start_xvfb "$STATE"
tessun_prepare_prefix
tessun_start_wineserver

if [ "$#" -gt 0 ]; then
    benches=("$@")
else
    benches=()
    for exe in "$BUILD"/bench_*.exe; do
        [ -e "$exe" ] && benches+=("$(basename "$exe" .exe)")
    done
    for script in "$ROOT"/bench/*.sh; do
        [ -e "$script" ] && benches+=("$(basename "$script" .sh)")
    done
fi
for name in "${benches[@]}"; do
    echo "== $name"
    if [ -e "$ROOT/bench/$name.sh" ]; then
        # The script uses this display and prefix instead of making its own.
        TESSUN_BENCH_ENV=1 TESSUN_XVFB_PID="$TESSUN_XVFB_PID" bash "$ROOT/bench/$name.sh"
    else
        (cd "$BUILD" && "$WINE64" "./$name.exe")
    fi
done
