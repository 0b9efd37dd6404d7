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
if [ -z "${TESSUN_NETNS_INSIDE:-}" ]; then
    tessun_setup_and_build "$ROOT" "$BUILD"
    # The format and lint checks (scripts/lint.sh) come first: a finding fails the command.
    bash "$ROOT/scripts/lint.sh"
fi

# The tests run in a network namespace of their own, with only a loopback
# interface (within a run, tests on the same ports share a lock).
tessun_enter_private_network "$ROOT/scripts/test.sh" "$@"

STATE="$BUILD/test-state"
mkdir -p "$STATE"
tessun_wine_env "$BUILD"
trap tessun_end_session EXIT
trap 'exit 130' INT TERM

tessun_start_display_and_prefix "$STATE"
# The virtual microphone that the capture tests listen to.
tessun_start_microphone "$STATE"

ctest --test-dir "$BUILD" --output-on-failure --parallel "$JOBS" "$@"
