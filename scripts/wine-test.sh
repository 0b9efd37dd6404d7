#!/usr/bin/env bash
# Runs one test program under Wine for ctest:  wine-test.sh <wine64> <program.exe> [arguments...]
#
# Now and then Wine ends a process it has just started, at once, with a failing
# exit code and without a word, before any of the program's own code runs
# (seen about once in a few full runs, on a new prefix). A test that never
# ran would fail the whole run, so the test program marks its start in the file
# named by TESSUN_TEST_STARTED_FILE (tests/support/TestMain.cpp); a program that
# ended without marking it is reported and started once more. A program that
# did start keeps its result, whatever it is.
set -u

wine="$1"
shift

marker="$(mktemp)" || exec "$wine" "$@"
trap 'rm -f "$marker"' EXIT
# Wine shows the root of the Linux file system as drive Z:.
export TESSUN_TEST_STARTED_FILE="Z:$marker"

for attempt in 1 2; do
    rm -f "$marker"
    started_at=$(date +%s%N)
    "$wine" "$@"
    status=$?
    if [ "$status" -eq 0 ] || [ -e "$marker" ]; then
        exit "$status"
    fi
    elapsed_ms=$((($(date +%s%N) - started_at) / 1000000))
    echo "wine-test: $(basename "$1") ended with exit code $status" \
        "after $elapsed_ms ms before the test program started (attempt $attempt of 2)" >&2
done
exit "$status"
