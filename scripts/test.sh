#!/usr/bin/env bash
# Builds everything and runs every test. Installs what is missing first (scripts/setup.sh).
# Extra arguments go to ctest, e.g. `scripts/test.sh -L engine`.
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
