# Third-party dependencies of the Windows build (toolchain file cmake/mingw-w64-x86_64.cmake):
# static libraries under SPOTRA_WINDOWS_PREFIX (scripts/windows_deps.sh), ONNX Runtime's DLL with a
# mingw import library from SPOTRA_DEPS_DIR/onnxruntime-win (scripts/setup_windows.sh), and the
# header-only libraries from the build machine.
# Static libraries only: a library found as a DLL's import library (zlib's libz.dll.a beside libz.a)
# would make the programs need a DLL that nothing ships. ONNX Runtime, the one DLL shipped beside
# them, is named by its path below.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# Header-only libraries come from the build machine's Debian packages, copied into the build tree so
# that no other host header can reach the cross compiler.
set(SPOTRA_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
file(COPY /usr/include/nlohmann DESTINATION "${SPOTRA_HOST_HEADERS}")
file(COPY /usr/include/stb DESTINATION "${SPOTRA_HOST_HEADERS}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${SPOTRA_HOST_HEADERS}")
include_directories(SYSTEM "${SPOTRA_HOST_HEADERS}")

# Windows 10 APIs; the C runtime's wide-character calls; the compatibility header first of all.
add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE U_STATIC_IMPLEMENTATION)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include \"${PROJECT_SOURCE_DIR}/cmake/windows_compat.h\">")

set(ORT_ROOT "${SPOTRA_DEPS_DIR}/onnxruntime")
set(ORT_WIN "${SPOTRA_DEPS_DIR}/onnxruntime-win")
set(ORT_LIBRARY "${ORT_WIN}/onnxruntime.dll")
if(NOT EXISTS "${ORT_LIBRARY}" OR NOT EXISTS "${ORT_WIN}/libonnxruntime.dll.a" OR NOT EXISTS "${ORT_WIN}/DirectML.dll")
  message(FATAL_ERROR "onnxruntime.dll not found under ${ORT_WIN}: run scripts/setup_windows.sh first")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ORT_LIBRARY}"
  IMPORTED_IMPLIB "${ORT_WIN}/libonnxruntime.dll.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ORT_ROOT}/include")

# Every program that links the engine finds onnxruntime.dll next to itself, and the DirectML.dll
# that it delay-loads (Windows looks in the program's folder before its own system folder).
function(spotra_bundle_onnxruntime target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${ORT_LIBRARY}" "${ORT_WIN}/DirectML.dll"
      "$<TARGET_FILE_DIR:${target}>/"
    VERBATIM)
endfunction()
