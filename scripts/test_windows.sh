#!/usr/bin/env bash
# Cross-builds the engine, the common library and the MCP server for Windows x64 (a release build:
# no debug information to compile and link), packs the archive a Windows user copies (the server,
# its DLLs and a README) and lists it, and runs the tests under wine. Installs what is
# missing first (scripts/setup_windows.sh; the static libraries are built once into a cache outside
# the clone), after what scripts/setup.sh installs for every build (the ONNX Runtime package, the npm
# packages of the tests). Extra arguments go to ctest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SPOTRA_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
JOBS="${SPOTRA_JOBS:-$(nproc)}"
# Wine reads Unix paths and environment values in the locale's character set: a clone in a folder
# outside ASCII needs a UTF-8 locale, or the programs under test are not even found.
[[ "$(locale charmap 2>/dev/null)" == UTF-8 ]] || export LC_ALL=C.UTF-8

# Every temporary file of the run, the tools' own and wine's server folder (which wine leaves
# behind) among them, in a folder of the run that goes when it ends.
TMPDIR="$(mktemp -d)"
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

# scripts/test.sh has run it already when it calls this script.
[[ ${SPOTRA_SETUP_DONE:-0} == 1 ]] || "$ROOT/scripts/setup.sh"
PREFIX="$("$ROOT/scripts/setup_windows.sh")"

KEEPER=""
cleanup() {
  [[ -z $KEEPER ]] || exec 7>&-
  "$WINE_DIR/wineserver" -k </dev/null >/dev/null 2>&1 || true
  rm -f "$WINEPREFIX/dosdevices/t:"
  rm -rf "$TMPDIR"
}

# A private wine prefix, started before the tests with its service processes' streams on /dev/null:
# they outlive the wine process that starts them and would otherwise hold the test harness's pipes open.
export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINE_DIR=/usr/lib/wine
trap cleanup EXIT
mkdir -p "$WINEPREFIX"  # wineserver refuses a prefix folder that does not exist yet
"$WINE_DIR/wineserver" -p </dev/null >/dev/null 2>&1
"$WINE_DIR/wine64" wineboot --init </dev/null >/dev/null 2>&1
# The tests' temporary folder is named outside ASCII, as a Windows user's own is when the user name
# is ("C:\Users\Åsa\AppData\Local\Temp"): paths made in it must reach the programs and come back as
# UTF-8. Wine takes TEMP and TMP from the registry, not from the Unix environment.
PROFILE="$("$WINE_DIR/wine64" cmd.exe /c 'echo %USERPROFILE%' </dev/null 2>/dev/null | tr -d '\r')"
[[ $PROFILE == [A-Za-z]:\\* ]] || { echo "test_windows: wine gave no user profile folder (\"$PROFILE\")" >&2; exit 1; }
WINDOWS_TEMP="$PROFILE\Temp\Åsa tmp"
mkdir -p "$("$WINE_DIR/wine64" winepath.exe -u "$WINDOWS_TEMP" </dev/null 2>/dev/null)"
for name in TEMP TMP; do
  "$WINE_DIR/wine64" reg add 'HKCU\Environment' /v "$name" /t REG_SZ /d "$WINDOWS_TEMP" /f </dev/null >/dev/null 2>&1
done
# The desktop process too: the first program that asks for a known folder would otherwise start it,
# and it would keep that program's standard output open for good.
"$WINE_DIR/wine64" explorer.exe /desktop </dev/null >/dev/null 2>&1 &
# The desktop process closes a few seconds after its last client ends, and the next program that
# needs it would start it again with that program's streams: a console waiting on a pipe that this
# script holds keeps it alive until the script ends.
KEEPER="$(mktemp -u)"
mkfifo "$KEEPER"
"$WINE_DIR/wine64" cmd.exe /c pause <"$KEEPER" >/dev/null 2>&1 &
exec 7>"$KEEPER"
# A drive T: over a fresh folder for the tests of drive paths ("T:", "T:\"): wine keeps its drives
# as links in the prefix, and sees a new one at once.
TEST_DRIVE="$(mktemp -d)"
ln -sfn "$TEST_DRIVE" "$WINEPREFIX/dosdevices/t:"
export SPOTRA_TEST_DRIVE=T:

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DSPOTRA_WINDOWS_PREFIX="$PREFIX" \
  -DSPOTRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"
# The archive a Windows user copies, built with the program.
echo "Windows archive:"
for zip in "$BUILD"/spotra-mcp-*-windows-x64.zip; do
  cmake -E tar tvf "$zip"
done
cd "$BUILD"
ctest --output-on-failure -j "$JOBS" "$@"
