#!/usr/bin/env bash
# The test command: sets the machine up, builds everything and runs every test
# under Wine. Extra arguments go to ctest (for example -R <regex>).
# Run as root on Debian 12.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TESSUN_BUILD:-$ROOT/build}"
JOBS="$(nproc)"

# shellcheck source=common.sh
. "$ROOT/scripts/common.sh"
if [ -z "${TESSUN_TEST_NETNS_INSIDE:-}" ]; then
    tessun_setup_and_build "$ROOT" "$BUILD"
    # The format and lint checks (scripts/lint.sh) come first: a finding fails the command.
    bash "$ROOT/scripts/lint.sh"
fi

# The tests run in a network namespace of their own, with only a loopback
# interface: the driver's ports and the test servers' ports are then private
# to this run, so neither a driver running on the machine nor another test
# run can answer or take them.
if [ -z "${TESSUN_TEST_NETNS_INSIDE:-}" ]; then
    if unshare --net true 2>/dev/null; then
        export TESSUN_TEST_NETNS_INSIDE=1
        exec unshare --net -- bash -c 'ip link set lo up && exec bash "$0" "$@"' "$ROOT/scripts/test.sh" "$@"
    fi
    echo "test: no private network namespace (unshare --net failed); tests share the machine's loopback ports" >&2
fi

STATE="$BUILD/test-state"
mkdir -p "$STATE"
tessun_wine_env "$BUILD"

rig_started=0
cleanup() {
    local status=$?
    set +e
    if [ "$rig_started" -eq 1 ]; then
        audio_rig_stop "$STATE"
    fi
    tessun_stop_wineserver
    tessun_stop_xvfb
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tessun_start_xvfb "$STATE"
tessun_prepare_prefix
tessun_start_wineserver

# The virtual microphone that the capture tests listen to.
# shellcheck source=audio-rig.sh
. "$ROOT/scripts/audio-rig.sh"
audio_rig_start "$STATE"
rig_started=1

ctest --test-dir "$BUILD" --output-on-failure --parallel "$JOBS" "$@"
