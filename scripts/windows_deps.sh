#!/usr/bin/env bash
# Builds the static libraries the Windows programs link (image codecs, ICU's core library, GoogleTest)
# from Debian's source packages with the mingw-w64 cross compiler, once. The result lives in a cache
# outside the clone, in a folder named by a hash of this recipe (which pins every source version), the
# toolchain file and the compiler's version, so a change to any of them builds afresh and an unchanged
# machine reuses it in a moment.
#
# Prints the prefix folder (include/, lib/, lib/pkgconfig/) on standard output.
# SPOTRA_WINDOWS_CACHE picks the cache folder (default ~/.cache/spotra-windows).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${SPOTRA_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/spotra-windows}"
TOOLCHAIN="$ROOT/cmake/mingw-w64-x86_64.cmake"
HOST=x86_64-w64-mingw32
JOBS="${SPOTRA_WINDOWS_JOBS:-$(nproc)}"

exec 3>&2
log() { printf '[windows-deps] %s\n' "$*" >&3; }

# Exact source versions: the hash of this file is part of the cache key.
SOURCES=(
  libdeflate=1.14-1
  libjpeg-turbo=1:2.1.5-2
  libspng=0.7.3-3
  giflib=5.2.1-2.5+deb12u1
  libwebp=1.2.4-0.2+deb12u1
  tiff=4.5.0-6+deb12u4
  googletest=1.12.1-0.2
  icu=72.1-3+deb12u1
)

compiler_version="$($HOST-g++-posix --version | head -1)"
key="$( { cat "${BASH_SOURCE[0]}" "$TOOLCHAIN"; echo "$compiler_version"; } | sha256sum | cut -c1-16)"
PREFIX="$CACHE/$key"
if [[ -f $PREFIX/.complete ]]; then
  echo "$PREFIX"
  exit 0
fi

started=$(date +%s)
WORK="$CACHE/work-$key"
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK/src" "$PREFIX/include" "$PREFIX/lib/pkgconfig"
# The builds' own chatter (warnings of third-party code) goes to a log, shown only on failure.
BUILD_LOG="$WORK/build.log"
exec 2>>"$BUILD_LOG"
trap 'log "failed; the end of $BUILD_LOG:"; tail -n 40 "$BUILD_LOG" >&3' ERR

# --- sources, through a private apt state (the system's apt configuration is not touched) ---------
APT_DIR="$CACHE/apt"
mkdir -p "$APT_DIR/sources" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
uris() { grep -m1 -E "^URIs:.*$1" /etc/apt/sources.list.d/debian.sources 2>/dev/null | awk '{print $2}'; }
MAIN_URI="$(uris '/debian$' || true)"; MAIN_URI="${MAIN_URI:-http://deb.debian.org/debian}"
cat >"$APT_DIR/sources/src.sources" <<SRC
Types: deb-src
URIs: $MAIN_URI
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
APT_OPTS=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$APT_DIR/sources"
  -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache" -o Dir::State::status=/dev/null
  -o APT::Sandbox::User=root)
log "fetching sources"
apt-get "${APT_OPTS[@]}" update -qq
for spec in "${SOURCES[@]}"; do
  (cd "$WORK/src" && apt-get "${APT_OPTS[@]}" source -qq --download-only "$spec" >/dev/null)
done
for dsc in "$WORK"/src/*.dsc; do
  name="$(basename "$dsc" .dsc)"; name="${name%%_*}"
  dpkg-source -x "$dsc" "$WORK/$name" >/dev/null 2>&1
done

CC="$HOST-gcc-posix"
AR="$HOST-ar"
CFLAGS_X="-O2"
cmake_cross() {  # cmake_cross SRC BUILD [args...]: configure, build and install one CMake project
  local src=$1 build=$2; shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DSPOTRA_WINDOWS_PREFIX="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$build" -j "$JOBS" >/dev/null
  cmake --install "$build" >/dev/null
}
# write_pc NAME VERSION LIBS [REQUIRES]: a pkg-config file for a library built without one
write_pc() {
  cat >"$PREFIX/lib/pkgconfig/$1.pc" <<PC
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: $1
Description: $1 (static, mingw-w64)
Version: $2
Requires.private: ${4:-}
Libs: -L\${libdir} $3
Cflags: -I\${includedir}
PC
}
# zlib comes from Debian's libz-mingw-w64-dev; other libraries find it through pkg-config
ZLIB_DIR=/usr/$HOST
write_pc zlib 1.2.13 "-L$ZLIB_DIR/lib -lz"

log "libdeflate"
(cd "$WORK/libdeflate" && for f in lib/*.c lib/x86/*.c; do $CC $CFLAGS_X -I. -c "$f" -o "${f//\//_}.o"; done &&
  $AR rcs "$PREFIX/lib/libdeflate.a" ./*.o && cp libdeflate.h "$PREFIX/include/")
write_pc libdeflate 1.14 "-ldeflate"

log "libjpeg-turbo"
cmake_cross "$WORK/libjpeg-turbo" "$WORK/build-jpeg" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
  -DCMAKE_SYSTEM_PROCESSOR=AMD64 -DCMAKE_INSTALL_LIBDIR="$PREFIX/lib" -DCMAKE_INSTALL_INCLUDEDIR="$PREFIX/include"

log "libspng"
(cd "$WORK/libspng" && $CC $CFLAGS_X -DSPNG_STATIC -I"$ZLIB_DIR/include" -c spng/spng.c -o spng.o &&
  $AR rcs "$PREFIX/lib/libspng.a" spng.o && cp spng/spng.h "$PREFIX/include/")
write_pc spng 0.7.3 "-lspng" zlib
sed -i 's/^Cflags: .*/& -DSPNG_STATIC/' "$PREFIX/lib/pkgconfig/spng.pc"

log "giflib"
(cd "$WORK/giflib" && for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
  $CC $CFLAGS_X -c "$f.c" -o "$f.o"; done && $AR rcs "$PREFIX/lib/libgif.a" ./*.o && cp gif_lib.h "$PREFIX/include/")

log "libwebp"
cmake_cross "$WORK/libwebp" "$WORK/build-webp" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF \
  -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
  -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=ON \
  -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_INCLUDEDIR=include

log "libtiff"
cmake_cross "$WORK/tiff" "$WORK/build-tiff" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
  -Dzlib=ON -Dlibdeflate=ON -Djpeg=ON -Dwebp=ON -Dlzma=OFF -Dzstd=OFF -Djbig=OFF -Dlerc=OFF -Dold-jpeg=OFF \
  -Dcxx=OFF -DZLIB_ROOT="$ZLIB_DIR" -DDeflate_INCLUDE_DIR="$PREFIX/include" -DDeflate_LIBRARY="$PREFIX/lib/libdeflate.a" \
  -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_INCLUDEDIR=include

log "googletest"
cmake_cross "$WORK/googletest" "$WORK/build-gtest" -Dgtest_disable_pthreads=OFF \
  -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_INCLUDEDIR=include

log "ICU (core library with stub data)"
# The cross configuration reads two files of a native configuration; neither side builds ICU's tools
# or data (the core library carries its case mapping and character classes compiled in).
mkdir -p "$WORK/icu-native" "$WORK/icu-cross"
(cd "$WORK/icu-native" && "$WORK/icu/source/configure" --disable-tests --disable-samples --disable-extras \
  --disable-layoutex --disable-icuio >/dev/null && make config/icucross.mk config/icucross.inc >/dev/null)
(cd "$WORK/icu-cross" && "$WORK/icu/source/configure" --host=$HOST --with-cross-build="$WORK/icu-native" \
  --enable-static --disable-shared --disable-tests --disable-samples --disable-extras --disable-layoutex \
  --disable-icuio --disable-tools --with-data-packaging=static \
  CC="$CC" CXX="$HOST-g++-posix" CFLAGS="-O2" CXXFLAGS="-O2 -std=c++17" CPPFLAGS="-DU_STATIC_IMPLEMENTATION" >/dev/null &&
  mkdir -p lib && make -j "$JOBS" -C stubdata >/dev/null && make -j "$JOBS" -C common >/dev/null)
cp "$(find "$WORK/icu-cross/lib" "$WORK/icu-cross/stubdata" -name '*icuuc*.a' | head -1)" "$PREFIX/lib/libicuuc.a"
cp "$(find "$WORK/icu-cross/lib" "$WORK/icu-cross/stubdata" -name '*icudt*.a' | head -1)" "$PREFIX/lib/libicudata.a"
mkdir -p "$PREFIX/include/unicode"
cp "$WORK"/icu/source/common/unicode/*.h "$PREFIX/include/unicode/"

trap - ERR
rm -rf "$WORK"
touch "$PREFIX/.complete"
log "built in $(($(date +%s) - started)) s into $PREFIX"
echo "$PREFIX"
