#!/usr/bin/env bash
# The run command: sets the machine up, builds, and runs Tessun under Wine
# together with the simulated driver. Run as root on Debian 12.
#
#   bash scripts/run.sh          Tessun's window on your X display (DISPLAY),
#                                or on a private one when DISPLAY is not set;
#                                the microphone is PulseAudio's default source
#                                when a PulseAudio server runs, else a virtual
#                                microphone. Prints the log file's path and one
#                                line per tap the driver receives. Ctrl-C, or
#                                "Exit" in Tessun's tray menu, stops everything.
#   bash scripts/run.sh --demo   a scripted session of about a minute on the
#                                virtual microphone, with no display needed:
#                                trains a profile through the window, plays
#                                covered-microphone sounds and everyday sounds,
#                                prints every tap with its latency, saves a
#                                screenshot, and exits 0 only when every cover
#                                gave exactly the taps expected and nothing
#                                else gave any.
#
# Everything it starts (Xvfb, a PulseAudio server, the driver, Tessun, the
# Wine server of its own prefix) it stops again by process id, or through the
# prefix, which belongs to this command alone.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TESSUN_BUILD:-$ROOT/build}"

MODE=run
case "${1:-}" in
    "") ;;
    --demo) MODE=demo ;;
    -h | --help)
        sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "run: unknown option $1 (try --help)" >&2
        exit 2
        ;;
esac

# shellcheck source=common.sh
. "$ROOT/scripts/common.sh"
tessun_setup_and_build "$ROOT" "$BUILD"
for program in Tessun.exe tessun_sim_driver.exe; do
    if [ ! -f "$BUILD/$program" ]; then
        echo "run: $BUILD/$program was not built" >&2
        exit 1
    fi
done

STATE="$BUILD/run-state"
mkdir -p "$STATE"
tessun_wine_env "$BUILD"
# A prefix of its own, apart from the tests': the program's settings, log and
# profile live there, and the tests' clean-up never touches this run.
export WINEPREFIX="$BUILD/run-prefix"

DRIVER_PID=""
APP_PID=""
log() { printf 'run: %s\n' "$*"; }

# Stops one process of ours: a polite signal, then a firm one.
stop_pid() {
    local pid="$1"
    [ -n "$pid" ] || return 0
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    kill "$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Asks the simulated driver to stop over its own interface.
driver_shutdown() {
    local port="$1"
    [ -n "$port" ] || return 0
    { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || return 0
    printf 'POST /sim/shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n' >&3 || true
    timeout 2 cat <&3 >/dev/null 2>&1 || true
    exec 3>&-
}

DRIVER_PORT=""
cleanup() {
    local status=$?
    set +e
    trap - INT TERM
    if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then
        log "stopping Tessun"
        tessun_window_command exit >/dev/null 2>&1
        for _ in $(seq 1 50); do
            kill -0 "$APP_PID" 2>/dev/null || break
            sleep 0.1
        done
    fi
    stop_pid "$APP_PID"
    if [ -n "$DRIVER_PID" ] && kill -0 "$DRIVER_PID" 2>/dev/null; then
        driver_shutdown "$DRIVER_PORT"
        for _ in $(seq 1 30); do
            kill -0 "$DRIVER_PID" 2>/dev/null || break
            sleep 0.1
        done
    fi
    stop_pid "$DRIVER_PID"
    tessun_stop_session
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Sends a tray command to the running Tessun window ("show" or "exit").
tessun_window_command() {
    local helper="$BUILD/tessun_window_probe.exe"
    [ -f "$helper" ] || return 1
    "$WINE64" "$helper" "$1" </dev/null
}

# --- display -----------------------------------------------------------------------
if [ "$MODE" = demo ] || [ -z "${DISPLAY:-}" ]; then
    tessun_start_xvfb "$STATE"
    log "display: a private X display ($DISPLAY)"
else
    log "display: $DISPLAY"
fi
tessun_prepare_prefix
tessun_start_wineserver

# --- microphone ----------------------------------------------------------------------
if [ "$MODE" = run ] && command -v pactl >/dev/null 2>&1 && pactl info >/dev/null 2>&1; then
    source_name="$(pactl get-default-source 2>/dev/null || true)"
    log "microphone: PulseAudio's default source (${source_name:-unknown})"
else
    tessun_start_microphone "$STATE" >/dev/null
    if [ "$MODE" = run ]; then
        log "microphone: no PulseAudio server runs; the virtual microphone \"$TESSUN_TEST_MIC\""
        log "  (play into it with: PULSE_SERVER=$PULSE_SERVER paplay --device=$TESSUN_TEST_SINK FILE.wav)"
    else
        log "microphone: the virtual microphone \"$TESSUN_TEST_MIC\""
    fi
fi

# The program picks its capture device from its settings: name the default
# capture device there, as the driver uses it too.
appdata_win="$("$WINE64" cmd /c echo %APPDATA% </dev/null 2>/dev/null | tr -d '\r')"
appdata="$("$WINE64" winepath -u "$appdata_win" </dev/null 2>/dev/null | tr -d '\r')"
appdata="$(readlink -f "$appdata" 2>/dev/null || printf '%s' "$appdata")"
[ -n "$appdata" ] || { echo "run: cannot find the prefix's application-data folder" >&2; exit 1; }
CONFIG_DIR="$appdata/Tessun"
mkdir -p "$CONFIG_DIR"
default_id="$("$WINE64" "$BUILD/tessun_sim_driver.exe" --list-microphones </dev/null 2>/dev/null |
    tr -d '\r' | awk -F '\t' '/ \(default\)$/ {print $1; exit}')"
if [ -z "$default_id" ]; then
    echo "run: Wine sees no default capture device" >&2
    exit 1
fi
printf '{\n    "audio": {\n        "deviceId": "%s"\n    }\n}\n' "$default_id" >"$CONFIG_DIR/config.json"

# --- the driver and the program --------------------------------------------------------
: >"$STATE/driver.log"
"$WINE64" "$BUILD/tessun_sim_driver.exe" --microphone default </dev/null >"$STATE/driver.log" 2>&1 &
DRIVER_PID=$!
for _ in $(seq 1 300); do
    DRIVER_PORT="$(sed -nE 's/.*listening on 127\.0\.0\.1:([0-9]+).*/\1/p' "$STATE/driver.log" | head -n1)"
    [ -n "$DRIVER_PORT" ] && break
    kill -0 "$DRIVER_PID" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$DRIVER_PORT" ]; then
    echo "run: the simulated driver did not start; its output:" >&2
    cat "$STATE/driver.log" >&2
    exit 1
fi
log "simulated driver: 127.0.0.1:$DRIVER_PORT (its output: $STATE/driver.log)"

# --- SteamVR ---------------------------------------------------------------------------
# SteamVR cannot run here: the stand-in for its client library takes its place,
# installed where SteamVR's installer puts SteamVR and named in the prefix's
# openvrpaths.vrpath as SteamVR's set-up does. A prefix whose
# openvrpaths.vrpath names another runtime is left as it is.
STEAMVR_WIN='C:\Program Files (x86)\Steam\steamapps\common\SteamVR'
STEAMVR_DIR="$("$WINE64" winepath -u "$STEAMVR_WIN" </dev/null 2>/dev/null | tr -d '\r')"
STEAMVR_DIR="$(readlink -m "$STEAMVR_DIR")"
localappdata_win="$("$WINE64" cmd /c echo %LOCALAPPDATA% </dev/null 2>/dev/null | tr -d '\r')"
localappdata="$("$WINE64" winepath -u "$localappdata_win" </dev/null 2>/dev/null | tr -d '\r')"
VRPATHS="$localappdata/openvr/openvrpaths.vrpath"
named_runtime=""
if [ -f "$VRPATHS" ]; then
    named_runtime="$(python3 -c 'import json, sys
try:
    print(json.load(open(sys.argv[1], encoding="utf-8"))["runtime"][0])
except Exception:
    print("(unreadable)")' "$VRPATHS")"
fi
if [ -n "$named_runtime" ] && [ "$named_runtime" != "$STEAMVR_WIN" ]; then
    log "SteamVR: this prefix's openvrpaths.vrpath names $named_runtime; left as it is"
    STEAMVR_DIR=""
else
    mkdir -p "$STEAMVR_DIR/bin" "$(dirname "$VRPATHS")"
    cp "$BUILD/standin/vrclient_x64.dll" "$STEAMVR_DIR/bin/vrclient_x64.dll"
    python3 - "$VRPATHS" "$STEAMVR_WIN" <<'PY'
import json, sys
runtime = sys.argv[2]
steam = runtime.rsplit("\\", 3)[0]
lines = ["{",
         '\t"config" : ', "\t[", "\t\t" + json.dumps(steam + "\\config"), "\t],",
         '\t"external_drivers" : null,',
         '\t"jsonid" : "vrpathreg",',
         '\t"log" : ', "\t[", "\t\t" + json.dumps(steam + "\\logs"), "\t],",
         '\t"runtime" : ', "\t[", "\t\t" + json.dumps(runtime), "\t],",
         '\t"version" : 1', "}"]
with open(sys.argv[1], "w", encoding="utf-8", newline="") as f:
    f.write("\r\n".join(lines))
PY
    log "SteamVR: the stand-in for SteamVR's client library in $STEAMVR_WIN"
    log "  (its calls: $STEAMVR_DIR/tessun-standin-calls.log)"
fi

APP_ARGS=()
"$WINE64" "$BUILD/Tessun.exe" "${APP_ARGS[@]}" </dev/null >"$STATE/tessun-stderr.log" 2>&1 &
APP_PID=$!
log "Tessun started; its log file: $CONFIG_DIR/tessun.log"

# Tessun connects to SteamVR and registers itself with automatic launch.
steamvr_registered() {
    python3 -c 'import json, sys
try:
    sys.exit(0 if "corvane.tessun" in json.load(open(sys.argv[1]))["autoLaunch"] else 1)
except Exception:
    sys.exit(1)' "$STEAMVR_DIR/tessun-standin-registrations.json"
}
if [ -n "$STEAMVR_DIR" ]; then
    for _ in $(seq 1 150); do
        if steamvr_registered; then
            log "SteamVR: connected; Tessun is registered with SteamVR and starts with it"
            break
        fi
        kill -0 "$APP_PID" 2>/dev/null || break
        sleep 0.1
    done
    steamvr_registered || log "SteamVR: Tessun has not registered itself yet (see its log file)"
fi

if [ "$MODE" = demo ]; then
    set +e
    "$WINE64" "$BUILD/tessun_demo.exe" --driver-port "$DRIVER_PORT" \
        --log "$("$WINE64" winepath -w "$CONFIG_DIR/tessun.log" </dev/null 2>/dev/null | tr -d '\r')" \
        --profile "$("$WINE64" winepath -w "$CONFIG_DIR/training_data.bin" </dev/null 2>/dev/null | tr -d '\r')" \
        --screenshot "$("$WINE64" winepath -w "$BUILD/demo-window.png" </dev/null 2>/dev/null | tr -d '\r')" \
        </dev/null
    status=$?
    set -e
    exit "$status"
fi

log "covering the microphone makes the driver tap; each tap shows below."
log "Ctrl-C, or \"Exit\" in Tessun's tray menu, stops everything."
# One line per tap, until this command ends.
tail --pid=$$ -n +1 -F "$STATE/driver.log" 2>/dev/null |
    sed -un -E 's/^\[([0-9:.]+)\] \[INFO\] Tap sent \(([0-9]+) so far\).*/tap \2 at \1/p' &
wait "$APP_PID" || true
status=0
APP_PID=""
log "Tessun has ended"
exit "$status"
