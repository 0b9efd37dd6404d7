# Sourced by the project's commands: the set-up and build step, a private Wine
# prefix inside the build folder, a private Xvfb display, and a persistent
# wineserver for that prefix. Only processes started here are ever stopped, by
# their own ids or through the private prefix.

WINE_DIR=/usr/lib/wine
WINE64="$WINE_DIR/wine64"
WINESERVER="$WINE_DIR/wineserver"

# Configures the build folder (the cross build with Ninja), once.
tessun_configure() {
    local root="$1" build="$2"
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S "$root" -B "$build" -G Ninja \
            -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo
    fi
}

# Installs what is missing, configures the build folder once and builds.
tessun_setup_and_build() {
    local root="$1" build="$2"
    bash "$root/scripts/setup.sh"
    tessun_configure "$root" "$build"
    cmake --build "$build" --parallel "$(nproc)"
}

tessun_wine_env() {
    local build_dir="$1"
    export WINEPREFIX="$build_dir/wineprefix"
    export WINEARCH=win64
    export WINEDEBUG=-all
    # No offers to install Mono or Gecko.
    export WINEDLLOVERRIDES="mscoree=;mshtml="
}

# Starts Xvfb on a free display and exports DISPLAY. Sets TESSUN_XVFB_PID.
tessun_start_xvfb() {
    local state_dir="$1"
    mkdir -p "$state_dir"
    local fifo="$state_dir/xvfb-display"
    rm -f "$fifo"
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >"$state_dir/xvfb.log" 2>&1 &
    TESSUN_XVFB_PID=$!
    local display=""
    read -r -t 20 display <"$fifo" || true
    rm -f "$fifo"
    if [ -z "$display" ]; then
        echo "error: Xvfb did not start (see $state_dir/xvfb.log)" >&2
        return 1
    fi
    export DISPLAY=":$display"
}

tessun_stop_xvfb() {
    if [ -n "${TESSUN_XVFB_PID:-}" ]; then
        kill "$TESSUN_XVFB_PID" 2>/dev/null || true
        wait "$TESSUN_XVFB_PID" 2>/dev/null || true
        TESSUN_XVFB_PID=""
    fi
}

# Creates the prefix once: no crash dialog, a virtual desktop (without a window
# manager every window close otherwise waits seconds).
tessun_prepare_prefix() {
    if [ -f "$WINEPREFIX/.tessun-ready" ]; then
        return 0
    fi
    echo "Creating the Wine prefix $WINEPREFIX (once)"
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$WINE64" wineboot -i </dev/null >/dev/null 2>&1 || true
    local reg="$WINEPREFIX/tessun-settings.reg"
    cat >"$reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Software\Wine\Explorer]
"Desktop"="Default"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"Default"="1024x768"
REG
    "$WINE64" regedit /S "$reg" </dev/null >/dev/null 2>&1 || true
    "$WINESERVER" -w
    touch "$WINEPREFIX/.tessun-ready"
}

# A persistent wineserver for the prefix, and the prefix's services booted
# with every standard stream on /dev/null so that none of them inherits a
# caller's output pipe.
tessun_start_wineserver() {
    "$WINESERVER" -p </dev/null >/dev/null 2>&1
    "$WINE64" wineboot </dev/null >/dev/null 2>&1 || true
    # The desktop process starts with the first program that needs a window
    # and inherits that program's standard streams; started by a test, it
    # would hold the test's output pipe open and ctest would wait for it until
    # the test's time-out. Start it here, with every stream on /dev/null.
    "$WINE64" rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
    # Wine closes the desktop a second after the last program using it has
    # ended, and the next program with a window starts it again, with that
    # program's streams. A program that uses the desktop for the whole session
    # keeps it open (the wine server's end stops it).
    local probe="${BUILD:-}/tessun_window_probe.exe"
    if [ -n "${BUILD:-}" ] && [ -f "$probe" ]; then
        "$WINE64" "$probe" hold-desktop </dev/null >/dev/null 2>&1 &
    fi
}

tessun_stop_wineserver() {
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
        "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
    fi
}

# Runs the calling command again inside a network namespace of its own, with
# only a loopback interface: the driver's ports and the test servers' ports
# are then private to this run, so neither a driver running on the machine nor
# another run can answer or take them. Returns at once when already inside
# one, and with a note when no namespace can be made.
#   tessun_enter_private_network <script> [arguments...]
tessun_enter_private_network() {
    local script="$1"
    shift
    if [ -n "${TESSUN_NETNS_INSIDE:-}" ]; then
        return 0
    fi
    if unshare --net true 2>/dev/null; then
        export TESSUN_NETNS_INSIDE=1
        exec unshare --net -- bash -c 'ip link set lo up && exec bash "$0" "$@"' "$script" "$@"
    fi
    echo "$(basename "$script" .sh): no private network namespace (unshare --net failed);" \
        "the driver's ports are shared with the machine" >&2
}

# The private X display (tessun_start_xvfb), the prefix and its wine server.
tessun_start_display_and_prefix() {
    local state_dir="$1"
    tessun_start_xvfb "$state_dir"
    tessun_prepare_prefix
    tessun_start_wineserver
}

# Starts the virtual microphone (scripts/audio-rig.sh) and exports its
# variables; tessun_stop_session stops it.
tessun_start_microphone() {
    local state_dir="$1"
    # shellcheck source=audio-rig.sh
    . "$(dirname "${BASH_SOURCE[0]}")/audio-rig.sh"
    audio_rig_start "$state_dir"
    TESSUN_MICROPHONE_STATE="$state_dir"
}

# Stops what the command started for its programs, each by its own id or
# through the command's own prefix: the virtual microphone, the wine server
# and the private X display.
tessun_stop_session() {
    if [ -n "${TESSUN_MICROPHONE_STATE:-}" ]; then
        audio_rig_stop "$TESSUN_MICROPHONE_STATE"
        TESSUN_MICROPHONE_STATE=""
    fi
    tessun_stop_wineserver
    tessun_stop_xvfb
}

# For `trap tessun_end_session EXIT`: tessun_stop_session, keeping the
# command's exit status.
tessun_end_session() {
    local status=$?
    set +e
    tessun_stop_session
    exit "$status"
}

# For a benchmark script that runs alone or from scripts/bench.sh, which sets
# TESSUN_BENCH_ENV once its display and Wine prefix are up. Alone, the script
# sets up and builds first, and then starts and stops a session of its own.
#   tessun_bench_begin <root> <build>   set up and build when alone; the Wine variables
#   tessun_bench_start_session          the display and the prefix, when alone
#   tessun_bench_end_session            stops what tessun_bench_start_session started
tessun_bench_begin() {
    local root="$1" build="$2"
    TESSUN_BENCH_OWN_SESSION=0
    if [ -z "${TESSUN_BENCH_ENV:-}" ]; then
        tessun_setup_and_build "$root" "$build"
        TESSUN_BENCH_OWN_SESSION=1
    fi
    TESSUN_BENCH_BUILD="$build"
    tessun_wine_env "$build"
}

tessun_bench_start_session() {
    if [ "$TESSUN_BENCH_OWN_SESSION" -eq 1 ]; then
        mkdir -p "$TESSUN_BENCH_BUILD/bench-state"
        tessun_start_display_and_prefix "$TESSUN_BENCH_BUILD/bench-state"
    fi
}

tessun_bench_end_session() {
    if [ "$TESSUN_BENCH_OWN_SESSION" -eq 1 ]; then
        tessun_stop_session
    fi
}
