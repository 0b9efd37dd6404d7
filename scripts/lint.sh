#!/usr/bin/env bash
# The code checks of the test command, also run on their own:
#   bash scripts/lint.sh
# 1. format: every C++ file is formatted as .clang-format says;
# 2. layering: the program's folders include nothing from sim/, tests/ or bench/,
#    and sim/ and tests/ include nothing from bench/;
# 3. clang-tidy: the checks of .clang-tidy over the sources of the program, the
#    stand-ins and the benchmarks (not tests/) in the build's
#    compile_commands.json (the build is configured when missing).
# Every finding is printed; the exit status is non-zero when any check fails.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TESSUN_BUILD:-$ROOT/build}"
JOBS="$(nproc)"

# shellcheck source=common.sh
. "$ROOT/scripts/common.sh"

for tool in clang-format clang-tidy git python3 ninja; do
    command -v "$tool" >/dev/null || { echo "lint: $tool is missing (bash scripts/setup.sh installs it)" >&2; exit 2; }
done
if [ ! -f "$BUILD/compile_commands.json" ]; then
    tessun_configure "$ROOT" "$BUILD"
fi

status=0

# The project's own C++ files: tracked, or new and not ignored.
sources() {
    git -C "$ROOT" ls-files -z --cached --others --exclude-standard -- '*.h' '*.cpp'
}

start=$SECONDS
if ! (cd "$ROOT" && sources | xargs -0 -r -n 16 -P "$JOBS" clang-format --dry-run --Werror); then
    echo "lint: format: run clang-format -i on the files above" >&2
    status=1
fi
echo "lint: format checked in $((SECONDS - start)) s"

layering="$(cd "$ROOT" && grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(sim|tests|bench)/' \
    -r --include='*.h' --include='*.cpp' common core detection audio steamvr apps || true)"
if [ -n "$layering" ]; then
    echo "$layering" >&2
    echo "lint: layering: the program's code includes the files above from sim/, tests/ or bench/" >&2
    status=1
fi
layering="$(cd "$ROOT" && grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"bench/' \
    -r --include='*.h' --include='*.cpp' sim tests || true)"
if [ -n "$layering" ]; then
    echo "$layering" >&2
    echo "lint: layering: the stand-ins and tests include the files above from bench/" >&2
    status=1
fi

python3 "$ROOT/scripts/tidy.py" "$ROOT" "$BUILD" "$JOBS" || status=1

exit "$status"
