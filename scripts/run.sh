#!/usr/bin/env bash
# Builds the desktop program and starts it. Installs what is missing first (scripts/setup.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SPOTRA_BUILD_DIR:-$ROOT/build}"

"$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
if [[ -x $BUILD/desktop/spotra_desktop_app ]]; then
  exec "$BUILD/desktop/spotra_desktop_app" "$@"
fi
echo "The desktop window is not part of this build yet; starting the MCP server on stdio instead." >&2
exec "$BUILD/mcp/spotra-mcp" "$@"
