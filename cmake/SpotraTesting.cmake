# Test helpers. GoogleTest binaries per area (a module's unit tests, and apart from them the tests
# that need the generated models, Node or nginx); each binary's tests are registered with CTest one
# by one and labelled with the area (`ctest -L engine` runs one area alone) and with `model` when
# they need the generated models or `e2e` when they drive real servers or clients, so that
# `ctest -LE "model|e2e"` is the quick run.
if(NOT SPOTRA_BUILD_TESTS)
  return()
endif()
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

find_program(SPOTRA_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT SPOTRA_PYTHON)
  find_program(SPOTRA_PYTHON python3 REQUIRED)
endif()

# spotra_add_gtest(NAME LABELS l1 [l2...] SOURCES ... LIBS ... [ENVIRONMENT k=v ...])
# The binary links spotra_test_main, whose main() leaves with fflush + _exit: the ONNX Runtime
# library can hang in its exit handlers after it refused an execution provider.
function(spotra_add_gtest name)
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} spotra_test_main GTest::gtest GTest::gmock)
  set(properties TIMEOUT 300)
  if(T_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  # The discovery's PROPERTIES cannot carry a list (several labels), so the labels are set by a
  # script that CTest reads after the discovered tests.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
endfunction()

# Mesa's software Vulkan driver, when the set-up could fetch it: lets the WebGPU provider run here.
# SPOTRA_WEBGPU_SKIP says why the WebGPU tests cannot run, or is empty when they can.
set(SPOTRA_VK_ICD "${SPOTRA_DEPS_DIR}/lavapipe/lvp_icd.json")
set(SPOTRA_WEBGPU_SKIP "")
if(CMAKE_CROSSCOMPILING)
  # Under wine the provider finds no adapter: Direct3D 12 over vkd3d does not carry it.
  set(SPOTRA_VK_ICD "")
  set(SPOTRA_WEBGPU_SKIP "no WebGPU adapter under wine")
elseif(NOT EXISTS "${SPOTRA_VK_ICD}")
  set(SPOTRA_VK_ICD "")
  set(SPOTRA_WEBGPU_SKIP "software Vulkan driver not installed (scripts/setup.sh)")
endif()

# Folder of the generated stand-in models (see engine/testdata/make_test_models.py).
set(SPOTRA_TEST_MODELS ${CMAKE_BINARY_DIR}/testmodels)

# Gives a test binary the generated models (compile definition SPOTRA_TEST_MODELS, a folder with
# fp16/, plain/, no_fpn1/, no_text_memory/, no_masks/ and empty/) and the runtime library beside it.
function(spotra_use_test_models target)
  target_compile_definitions(${target} PRIVATE SPOTRA_TEST_MODELS="${SPOTRA_TEST_MODELS}")
  add_dependencies(${target} spotra_test_models)
  spotra_bundle_onnxruntime(${target})
endfunction()

# The command prefix that runs a command on an X server of its own and ends whatever it leaves.
set(SPOTRA_X_SESSION ${SPOTRA_PYTHON} ${PROJECT_SOURCE_DIR}/desktop/testing/x_session.py --)

# spotra_add_window_tests(PREFIX SCRIPT LABELS "l1;l2" TIMEOUT seconds CASES c1 c2 ...)
# Real-window tests: SCRIPT drives the desktop program under Xvfb with its own D-Bus session bus
# through WebKitWebDriver, one CTest test per case; screenshots go to window_artefacts/ in the build.
function(spotra_add_window_tests prefix script)
  cmake_parse_arguments(W "" "TIMEOUT" "LABELS;CASES" ${ARGN})
  foreach(case ${W_CASES})
    add_test(NAME ${prefix}_${case}
      COMMAND ${SPOTRA_X_SESSION} dbus-run-session --
        ${SPOTRA_PYTHON} ${script}
        $<TARGET_FILE:spotra_desktop_app> $<TARGET_FILE:spotra_drag_source> ${SPOTRA_TEST_MODELS}
        ${CMAKE_BINARY_DIR}/window_artefacts ${case})
    # One window test at a time: each drives a whole program and its web processes.
    set_tests_properties(${prefix}_${case} PROPERTIES LABELS "${W_LABELS}" TIMEOUT ${W_TIMEOUT} RESOURCE_LOCK xvfb)
  endforeach()
endfunction()
