#!/usr/bin/env bash
# Cross-builds the engine, the common library and the MCP server for Windows x64 (a release build:
# no debug information to compile and link) and runs their tests under wine. Installs what is
# missing first (scripts/setup_windows.sh; the static libraries are built once into a cache outside
# the clone). Extra arguments go to ctest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SPOTRA_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
JOBS="${SPOTRA_JOBS:-$(nproc)}"

PREFIX="$("$ROOT/scripts/setup_windows.sh")"

# A private wine prefix, started before the tests with its service processes' streams on /dev/null:
# they outlive the wine process that starts them and would otherwise hold the test harness's pipes open.
export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINE_DIR=/usr/lib/wine
mkdir -p "$WINEPREFIX"  # wineserver refuses a prefix folder that does not exist yet
"$WINE_DIR/wineserver" -p </dev/null >/dev/null 2>&1
"$WINE_DIR/wine64" wineboot --init </dev/null >/dev/null 2>&1
# The desktop process too: the first program that asks for a known folder would otherwise start it,
# and it would keep that program's standard output open for good.
"$WINE_DIR/wine64" explorer.exe /desktop </dev/null >/dev/null 2>&1 &
trap '"$WINE_DIR/wineserver" -k </dev/null >/dev/null 2>&1 || true' EXIT

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DSPOTRA_WINDOWS_PREFIX="$PREFIX" \
  -DSPOTRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"
cd "$BUILD"
ctest --output-on-failure -j "$JOBS" "$@"
