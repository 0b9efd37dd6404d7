# The audio test rig: a private PulseAudio server with a virtual microphone.
#
# Sourced by the test command, which calls
#     audio_rig_start <state-dir>    before the tests (after Xvfb and the Wine prefix are up)
#     audio_rig_stop  <state-dir>    on exit, whatever happened.
#
# The server runs as a child of the calling shell with its runtime, state and
# home folders under <state-dir>/pulse; it never touches a user's server and
# is stopped by its own process id only. It holds:
#   - a null sink "tessun_test_sink" (stereo, 48000 Hz, "Tessun Test Sink"),
#   - a mono source remapped from that sink's monitor, "tessun_test_mic"
#     ("Tessun Test Mic"): whatever is played into the sink is heard there,
#   - the command-line protocol on a free loopback TCP port, through which the
#     tests (Windows programs under Wine) load and unload modules and play files.
#
# Exported for the test processes:
#   PULSE_SERVER, PULSE_CLIENTCONFIG   reach this server, never spawn another
#   TESSUN_TEST_SINK                   the sink's name
#   TESSUN_TEST_MIC                    the microphone's description (its endpoint name under Wine)
#   TESSUN_TEST_PULSE_CLI_PORT         the command-line protocol's port on 127.0.0.1

AUDIO_RIG_SINK=tessun_test_sink
AUDIO_RIG_SINK_DESCRIPTION="Tessun Test Sink"
AUDIO_RIG_MIC=tessun_test_mic
AUDIO_RIG_MIC_DESCRIPTION="Tessun Test Mic"
AUDIO_RIG_PID=""

# Runs pactl against the rig's server.
_audio_rig_pactl() {
    local dir="$1"
    shift
    PULSE_SERVER="unix:$dir/runtime/native" PULSE_CLIENTCONFIG="$dir/client.conf" \
        pactl "$@" </dev/null
}

_audio_rig_alive() {
    local dir="$1"
    [ -f "$dir/pid" ] || return 1
    local pid
    pid="$(cat "$dir/pid")"
    [ -n "$pid" ] && _audio_rig_is_ours "$pid" "$dir" && _audio_rig_pactl "$dir" info >/dev/null 2>&1
}

_audio_rig_export() {
    local dir="$1"
    export PULSE_SERVER="unix:$dir/runtime/native"
    export PULSE_CLIENTCONFIG="$dir/client.conf"
    export TESSUN_TEST_SINK="$AUDIO_RIG_SINK"
    export TESSUN_TEST_MIC="$AUDIO_RIG_MIC_DESCRIPTION"
    export TESSUN_TEST_PULSE_CLI_PORT
    TESSUN_TEST_PULSE_CLI_PORT="$(cat "$dir/cli-port")"
}

audio_rig_start() {
    local dir="$1/pulse"
    if ! command -v pulseaudio >/dev/null 2>&1 || ! command -v pactl >/dev/null 2>&1; then
        echo "audio rig: pulseaudio or pactl is missing (packages pulseaudio, pulseaudio-utils)" >&2
        return 1
    fi
    mkdir -p "$dir"
    if _audio_rig_alive "$dir" && [ -s "$dir/cli-port" ]; then
        echo "audio rig: reusing the server of $dir"
        _audio_rig_export "$dir"
        return 0
    fi
    _audio_rig_kill "$dir"

    rm -rf "$dir/runtime" "$dir/state" "$dir/home" "$dir/cli-port"
    mkdir -p "$dir/runtime" "$dir/state" "$dir/home/.config"
    chmod 700 "$dir/runtime" "$dir/state" "$dir/home"
    cat >"$dir/client.conf" <<EOF
autospawn = no
EOF
    cat >"$dir/server.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/native
load-module module-null-sink sink_name=$AUDIO_RIG_SINK rate=48000 channels=2 sink_properties='device.description="$AUDIO_RIG_SINK_DESCRIPTION"'
load-module module-remap-source source_name=$AUDIO_RIG_MIC master=$AUDIO_RIG_SINK.monitor channels=1 source_properties='device.description="$AUDIO_RIG_MIC_DESCRIPTION"'
set-default-sink $AUDIO_RIG_SINK
set-default-source $AUDIO_RIG_MIC
EOF
    # -n: no default script, only the modules above. No X11 and no session bus,
    # so that nothing outside the state folder is looked up or started.
    env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER \
        HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_RUNTIME_DIR="$dir/runtime" \
        PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
        PULSE_CLIENTCONFIG="$dir/client.conf" \
        pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --use-pid-file=no --realtime=no --high-priority=no \
        --disallow-module-loading=no --disallow-exit=yes --log-level=notice \
        -F "$dir/server.pa" </dev/null >"$dir/pulseaudio.log" 2>&1 &
    AUDIO_RIG_PID=$!
    echo "$AUDIO_RIG_PID" >"$dir/pid"

    local i
    for i in $(seq 1 100); do
        if _audio_rig_pactl "$dir" info >/dev/null 2>&1; then
            break
        fi
        if ! kill -0 "$AUDIO_RIG_PID" 2>/dev/null; then
            break
        fi
        sleep 0.1
    done
    if ! _audio_rig_pactl "$dir" info >/dev/null 2>&1; then
        echo "audio rig: the PulseAudio server did not start; its log:" >&2
        cat "$dir/pulseaudio.log" >&2 || true
        _audio_rig_kill "$dir"
        return 1
    fi

    # The command-line protocol on the first free port of a range, loopback only.
    local port="" candidate
    for candidate in $(seq 41730 41829); do
        if _audio_rig_pactl "$dir" load-module module-cli-protocol-tcp listen=127.0.0.1 port="$candidate" \
            >/dev/null 2>&1; then
            port="$candidate"
            break
        fi
    done
    if [ -z "$port" ]; then
        echo "audio rig: no free loopback port for the PulseAudio command line" >&2
        _audio_rig_kill "$dir"
        return 1
    fi
    echo "$port" >"$dir/cli-port"
    _audio_rig_export "$dir"
    echo "audio rig: PulseAudio $AUDIO_RIG_PID at $PULSE_SERVER, microphone \"$TESSUN_TEST_MIC\", command line on 127.0.0.1:$port"
}

# True when <pid> is still the rig's server of <dir> (a recorded id may have
# been reused by another process since).
_audio_rig_is_ours() {
    local pid="$1" dir="$2"
    [ -r "/proc/$pid/cmdline" ] || return 1
    { tr '\0' '\n' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qxF "$dir/server.pa"
}

# Stops the server recorded in <dir>/pid, by that id only.
_audio_rig_kill() {
    local dir="$1"
    [ -f "$dir/pid" ] || return 0
    local pid
    pid="$(cat "$dir/pid")"
    rm -f "$dir/pid" "$dir/cli-port"
    [ -n "$pid" ] || return 0
    if _audio_rig_is_ours "$pid" "$dir"; then
        kill "$pid" 2>/dev/null || true
        local i
        for i in $(seq 1 50); do
            _audio_rig_is_ours "$pid" "$dir" || break
            sleep 0.1
        done
        if _audio_rig_is_ours "$pid" "$dir"; then
            kill -9 "$pid" 2>/dev/null || true
        fi
    fi
    wait "$pid" 2>/dev/null || true
}

audio_rig_stop() {
    _audio_rig_kill "$1/pulse"
    AUDIO_RIG_PID=""
}
