# Cross-compiles for Windows x64 with Debian's mingw-w64 (posix threads) compilers. The static
# libraries come from SPOTRA_WINDOWS_PREFIX (filled by scripts/windows_deps.sh); ctest runs the test
# programs through wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SPOTRA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SPOTRA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SPOTRA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${SPOTRA_MINGW}-windres)
set(CMAKE_ASM_COMPILER ${SPOTRA_MINGW}-gcc-posix)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SPOTRA_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH ${SPOTRA_WINDOWS_PREFIX} /usr/${SPOTRA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(SPOTRA_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${SPOTRA_WINDOWS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
# Static libstdc++ and winpthread: the programs need no compiler DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(SPOTRA_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT SPOTRA_WINE)
  find_program(SPOTRA_WINE wine64)
endif()
if(SPOTRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SPOTRA_WINE})
endif()
