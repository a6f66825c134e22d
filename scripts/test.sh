#!/usr/bin/env bash
# Builds everything and runs every test. Installs what is missing first (scripts/setup.sh).
# Extra arguments go to ctest, e.g. `scripts/test.sh -L engine`. Then cross-builds the Windows
# programs and runs their tests under wine (scripts/test_windows.sh) unless SPOTRA_SKIP_WINDOWS=1 or
# extra arguments were given.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SPOTRA_BUILD_DIR:-$ROOT/build}"
JOBS="$(nproc)"

"$ROOT/scripts/setup.sh"
# The C++ sources keep the layout of .clang-format; scripts/format.sh rewrites them.
"$ROOT/scripts/format.sh" --check
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS"
cd "$BUILD"
ctest --output-on-failure -j "$JOBS" "$@"

if [[ ${SPOTRA_SKIP_WINDOWS:-0} != 1 && $# -eq 0 ]]; then
  SPOTRA_SETUP_DONE=1 "$ROOT/scripts/test_windows.sh"
fi
