#!/usr/bin/env bash
# Installs what the Windows build needs on a Debian 12 machine, idempotently: the mingw-w64 cross
# compilers and wine (apt), ONNX Runtime's onnxruntime.dll with an import library for mingw (from the
# npm tarball scripts/setup.sh fetched), and the static libraries (scripts/windows_deps.sh, cached
# outside the clone). Run scripts/setup.sh first.
#
#   .deps/onnxruntime-win/onnxruntime.dll        the runtime, shipped beside spotra-mcp.exe
#   .deps/onnxruntime-win/libonnxruntime.dll.a   its import library
#
# Prints the static library prefix on standard output.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="$ROOT/.deps"
log() { printf '[setup-windows] %s\n' "$*" >&2; }
# shellcheck source=scripts/setup_common.sh
source "$ROOT/scripts/setup_common.sh"

APT_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine64 nasm
  dpkg-dev)
install_apt_packages "${APT_PACKAGES[@]}"

ORT_TGZ="$DEPS/downloads/onnxruntime-node-1.24.3.tgz"
ORT_DLL_SHA=4bc168111012971ae1ffef36c1f29c06b026d17e9063bd17f6390359fbe32a84
ORT_WIN="$DEPS/onnxruntime-win"
if ! verify "$ORT_WIN/onnxruntime.dll" "$ORT_DLL_SHA" || [[ ! -f $ORT_WIN/libonnxruntime.dll.a ]]; then
  [[ -f $ORT_TGZ ]] || { log "missing $ORT_TGZ: run scripts/setup.sh first"; exit 1; }
  log "unpacking onnxruntime.dll"
  tmp=$(mktemp -d)
  tar -xzf "$ORT_TGZ" -C "$tmp" package/bin/napi-v6/win32/x64/onnxruntime.dll
  rm -rf "$ORT_WIN"; mkdir -p "$ORT_WIN"
  mv "$tmp/package/bin/napi-v6/win32/x64/onnxruntime.dll" "$ORT_WIN/"
  rm -rf "$tmp"
  verify "$ORT_WIN/onnxruntime.dll" "$ORT_DLL_SHA" || { log "checksum mismatch for onnxruntime.dll"; exit 1; }
  gendef - "$ORT_WIN/onnxruntime.dll" >"$ORT_WIN/onnxruntime.def" 2>/dev/null
  x86_64-w64-mingw32-dlltool -d "$ORT_WIN/onnxruntime.def" -l "$ORT_WIN/libonnxruntime.dll.a" -D onnxruntime.dll
fi

"$ROOT/scripts/windows_deps.sh"
