#!/usr/bin/env bash
# How quickly the real Tessun.exe's window answers while its driver is slow
# or missing: WM_NULL sent to the shown window 200 times, 50 ms apart, each
# answer timed (tessun_window_answers), against the simulated driver healthy,
# with a 600 ms device list, with level reads answered after 300 ms (past
# their timeouts) and 150 ms (within them), with state reads answered after
# 200 ms, with progress reads answered after 300 ms and 150 ms during a
# training, and taking connections without ever answering; and
# with no driver at all, its ports refusing connections (as on Linux) or
# dropping every connection attempt (tessun_dropping_ports), which is how a
# client on Windows meets a port without a listener: the connect waits out
# its timeout. For a slow endpoint it also counts the requests that reached
# it while the window was probed. Prints figures; nothing passes or fails.
#
# Run through scripts/bench.sh (bash scripts/bench.sh responsiveness), which
# sets up the display, the Wine prefix and a private network for the ports.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-${TESSUN_BUILD:-$ROOT/build}}"
WINE64="${WINE64:-/usr/lib/wine/wine64}"
PROBES="${TESSUN_BENCH_PROBES:-200}"
if [ -z "${TESSUN_BENCH_ENV:-}" ]; then
    echo "responsiveness bench: run it through scripts/bench.sh responsiveness"
    exit 0
fi
for program in Tessun.exe tessun_sim_driver.exe tessun_window_answers.exe tessun_window_probe.exe \
    tessun_dropping_ports.exe; do
    if [ ! -f "$BUILD/$program" ]; then
        echo "responsiveness bench: $program was not built; skipped"
        exit 0
    fi
done

work="$(mktemp -d)"
driver_pid=""
app_pid=""
ports_pid=""
# Ends the program through its tray menu's "Exit" (killed if it has not ended
# 15 s later), then the driver and the dropping ports.
stop_programs() {
    set +e
    if [ -n "$app_pid" ]; then
        "$WINE64" "$BUILD/tessun_window_probe.exe" exit </dev/null >/dev/null 2>&1
        for _ in $(seq 1 150); do
            kill -0 "$app_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$app_pid" 2>/dev/null
        wait "$app_pid" 2>/dev/null
    fi
    if [ -n "$driver_pid" ]; then
        kill "$driver_pid" 2>/dev/null
        wait "$driver_pid" 2>/dev/null
    fi
    if [ -n "$ports_pid" ]; then
        kill "$ports_pid" 2>/dev/null
        wait "$ports_pid" 2>/dev/null
    fi
    app_pid=""
    driver_pid=""
    ports_pid=""
    set -e
}
trap 'stop_programs; rm -rf "$work"' EXIT

# Requests to a path that the driver has logged so far.
requests_to() {
    grep -c "\"path\":\"$1\"" "$work/requests.jsonl" 2>/dev/null || true
}

# run_case TITLE SLOW-PATH|- DRIVER-OPTIONS...|--no-driver
# With TRAINING=1 the driver starts a training once the program has found it,
# as if another client had asked for one: the window follows it. With
# DROPPING="FIRST LAST" those ports drop every connection attempt.
run_case() {
    local title="$1" slow="$2"
    shift 2
    echo "$title"
    rm -f "$work/requests.jsonl"
    if [ -n "${DROPPING:-}" ]; then
        # shellcheck disable=SC2086 # two port numbers
        (exec "$WINE64" "$BUILD/tessun_dropping_ports.exe" $DROPPING </dev/null >"$work/ports.log" 2>&1) &
        ports_pid=$!
        for _ in $(seq 1 300); do
            grep -q "dropping connection attempts" "$work/ports.log" && break
            sleep 0.1
        done
        if ! grep -q "dropping connection attempts" "$work/ports.log"; then
            echo "  the ports could not be made to drop connection attempts: $(cat "$work/ports.log")"
            stop_programs
            return 0
        fi
    fi
    if [ "${1:-}" != --no-driver ]; then
        (cd "$work" && exec "$WINE64" "$BUILD/tessun_sim_driver.exe" --request-log requests.jsonl "$@" \
            </dev/null >"$work/driver.log" 2>&1) &
        driver_pid=$!
        for _ in $(seq 1 300); do
            grep -q "listening on" "$work/driver.log" && break
            sleep 0.1
        done
    fi
    (cd "$work" && exec "$WINE64" "$BUILD/Tessun.exe" </dev/null >"$work/tessun.log" 2>&1) &
    app_pid=$!
    # The first start in a new prefix takes a while.
    if ! "$WINE64" "$BUILD/tessun_window_probe.exe" find 90000 </dev/null >/dev/null 2>&1 ||
        ! "$WINE64" "$BUILD/tessun_window_probe.exe" wait-visible 1 30000 </dev/null >/dev/null 2>&1; then
        echo "  the window did not show"
        stop_programs
        return 0
    fi
    sleep 3 # start-up over: the driver found, the first reads made
    if [ "${TRAINING:-0}" = 1 ]; then
        local port
        port="$(sed -n 's/.*listening on [^:]*:\([0-9]*\).*/\1/p' "$work/driver.log" | head -n 1)"
        curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{}' \
            "http://127.0.0.1:$port/training/start" || echo "  the training did not start"
        sleep 2 # the program's health read sees it
    fi
    local before t0
    before="$(requests_to "$slow")"
    t0="$(date +%s.%N)"
    "$WINE64" "$BUILD/tessun_window_answers.exe" "$PROBES" 50 </dev/null
    if [ "$slow" != - ]; then
        awk -v n="$(($(requests_to "$slow") - before))" -v t0="$t0" -v t1="$(date +%s.%N)" -v p="$slow" \
            'BEGIN { printf "  %d requests to %s meanwhile (%.2f a second)\n", n, p, n / (t1 - t0) }'
    fi
    stop_programs
}

run_case "healthy driver" /devices
run_case "GET /devices answered after 600 ms" /devices --delay /devices 600
run_case "GET /telemetry/level answered after 300 ms" /telemetry/level --delay /telemetry/level 300
run_case "GET /telemetry/level answered after 150 ms, within its timeouts" /telemetry/level \
    --delay /telemetry/level 150
run_case "GET /state answered after 200 ms, within its timeouts" /state --delay /state 200
TRAINING=1 run_case "GET /training/progress answered after 300 ms, during a training" /training/progress \
    --delay /training/progress 300
TRAINING=1 run_case "GET /training/progress answered after 150 ms, within its timeouts, during a training" \
    /training/progress --delay /training/progress 150
run_case "a driver that takes connections and never answers" - --unresponsive
run_case "no driver, its ports refusing connections (as on Linux)" - --no-driver
DROPPING="27015 27025" run_case \
    "no driver, its ports dropping connection attempts (as on Windows without a listener)" - --no-driver
