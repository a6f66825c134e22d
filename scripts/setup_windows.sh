#!/usr/bin/env bash
# Installs what the Windows build needs on a Debian 12 machine, idempotently: the mingw-w64 cross
# compilers and wine (apt), ONNX Runtime's onnxruntime.dll with an import library for mingw (from the
# npm tarball scripts/setup.sh fetched), and the static libraries (scripts/windows_deps.sh, cached
# outside the clone). Run scripts/setup.sh first.
#
#   .deps/onnxruntime-win/onnxruntime.dll        the runtime, shipped beside spotra-mcp.exe
#   .deps/onnxruntime-win/DirectML.dll           the DirectML it was built with, which it delay-loads
#                                                (shipped beside it, so that Windows' own older copy
#                                                is never loaded in its place)
#   .deps/onnxruntime-win/dxcompiler.dll         DXC, which its WebGPU provider loads on a graphics
#   .deps/onnxruntime-win/dxil.dll               card (shipped beside it too)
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
ORT_WIN="$DEPS/onnxruntime-win"
# The runtime, the DirectML it delay-loads and the shader compiler its WebGPU provider loads on a
# graphics card (DXC, both DLLs), all from the same package and all shipped beside spotra-mcp.exe.
declare -A ORT_DLLS=(
  [onnxruntime.dll]=4bc168111012971ae1ffef36c1f29c06b026d17e9063bd17f6390359fbe32a84
  [DirectML.dll]=aba1999d6f7af246fc032105a6498722eb4af8a70f04c7441b7608e17deec72f
  [dxcompiler.dll]=2ba00fb846bf7be9df3fbe38cfadbf2d9556a7f505ec68daad522056b97fcae0
  [dxil.dll]=75fdc30995155ba5ea8383fee0d7d3d39577f27da61f53bf4eb9aa4e3e212640
)
# Only the DLLs that are missing or differ are unpacked, each replaced by a rename: a build that
# uses the folder meanwhile never sees a DLL half written or gone.
missing=()
for dll in "${!ORT_DLLS[@]}"; do verify "$ORT_WIN/$dll" "${ORT_DLLS[$dll]}" || missing+=("$dll"); done
if ((${#missing[@]})); then
  [[ -f $ORT_TGZ ]] || { log "missing $ORT_TGZ: run scripts/setup.sh first"; exit 1; }
  log "unpacking ${missing[*]}"
  mkdir -p "$ORT_WIN"
  tmp=$(mktemp -d "$ORT_WIN/.unpack.XXXXXX")
  members=()
  for dll in "${missing[@]}"; do members+=("package/bin/napi-v6/win32/x64/$dll"); done
  tar -xzf "$ORT_TGZ" -C "$tmp" "${members[@]}"
  for dll in "${missing[@]}"; do
    verify "$tmp/package/bin/napi-v6/win32/x64/$dll" "${ORT_DLLS[$dll]}" ||
      { log "checksum mismatch for $dll"; rm -rf "$tmp"; exit 1; }
  done
  for dll in "${missing[@]}"; do mv -f "$tmp/package/bin/napi-v6/win32/x64/$dll" "$ORT_WIN/$dll"; done
  rm -rf "$tmp"
fi
if [[ " ${missing[*]} " == *" onnxruntime.dll "* || ! -f $ORT_WIN/libonnxruntime.dll.a ]]; then
  gendef - "$ORT_WIN/onnxruntime.dll" >"$ORT_WIN/onnxruntime.def" 2>/dev/null
  x86_64-w64-mingw32-dlltool -d "$ORT_WIN/onnxruntime.def" -l "$ORT_WIN/libonnxruntime.dll.a.tmp" -D onnxruntime.dll
  mv -f "$ORT_WIN/libonnxruntime.dll.a.tmp" "$ORT_WIN/libonnxruntime.dll.a"
fi

"$ROOT/scripts/windows_deps.sh"
