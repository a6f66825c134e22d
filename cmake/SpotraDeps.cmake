# Third-party dependencies: Debian packages through find_package / pkg-config, and ONNX Runtime
# from the folder that scripts/setup.sh fills. The Windows build has its own list.
if(WIN32)
  include(SpotraDepsWindows)
  return()
endif()
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

set(ORT_ROOT "${SPOTRA_DEPS_DIR}/onnxruntime")
set(ORT_LIBRARY "${ORT_ROOT}/lib/libonnxruntime.so.1")
if(NOT EXISTS "${ORT_LIBRARY}" OR NOT EXISTS "${ORT_ROOT}/include/onnxruntime_cxx_api.h")
  message(FATAL_ERROR "ONNX Runtime not found under ${ORT_ROOT}: run scripts/setup.sh first")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ORT_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ORT_ROOT}/include")

# Every program that links the engine finds the runtime next to itself.
function(spotra_bundle_onnxruntime target)
  set_target_properties(${target} PROPERTIES BUILD_RPATH "\$ORIGIN" INSTALL_RPATH "\$ORIGIN")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${ORT_LIBRARY}" "$<TARGET_FILE_DIR:${target}>/libonnxruntime.so.1"
    VERBATIM)
endfunction()
