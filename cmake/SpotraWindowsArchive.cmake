# The one archive a Windows user copies: a folder spotra-mcp/ holding spotra-mcp.exe, the DLLs it
# loads (ONNX Runtime; the DirectML that ONNX Runtime delay-loads, from the same package, so that
# Windows' own older copy is never loaded in its place; and the shader compiler that ONNX Runtime's
# WebGPU provider loads on a graphics card) and README.txt on getting the models, what Windows must
# have and how to register the server, packed as
# build-windows/spotra-mcp-<version>-windows-x64.zip whenever the program changes.
#
# Tests: every .exe and .dll in the archive imports, in its import and its delay-import tables,
# only Windows system DLLs, the Visual C++ runtime and DLLs beside it; spotra-mcp.exe carries its
# manifest; README.txt's files, command path and model list match the archive and the code; and
# the archive, unpacked into a fresh wine prefix where README.txt says, serves the MCP SDK's client
# from there.
set(SPOTRA_ARCHIVE_NAME "spotra-mcp-${SPOTRA_MCP_VERSION}-windows-x64")
set(SPOTRA_ARCHIVE "${CMAKE_BINARY_DIR}/${SPOTRA_ARCHIVE_NAME}.zip")
set(SPOTRA_ARCHIVE_DLLS "${ORT_WIN}/onnxruntime.dll" "${ORT_WIN}/DirectML.dll" "${ORT_WIN}/dxcompiler.dll"
  "${ORT_WIN}/dxil.dll")
foreach(dll ${SPOTRA_ARCHIVE_DLLS})
  if(NOT EXISTS "${dll}")
    message(FATAL_ERROR "${dll} not found: run scripts/setup_windows.sh first")
  endif()
endforeach()

# Windows line ends, for Notepad.
set(SPOTRA_ARCHIVE_README "${CMAKE_CURRENT_BINARY_DIR}/README.txt")
configure_file("${PROJECT_SOURCE_DIR}/mcp/windows_archive_readme.txt.in" "${SPOTRA_ARCHIVE_README}" @ONLY
  NEWLINE_STYLE CRLF)

set(stage "${CMAKE_CURRENT_BINARY_DIR}/archive")
add_custom_command(OUTPUT "${SPOTRA_ARCHIVE}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${stage}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${stage}/spotra-mcp"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:spotra-mcp>" ${SPOTRA_ARCHIVE_DLLS} "${SPOTRA_ARCHIVE_README}"
    "${stage}/spotra-mcp/"
  COMMAND ${CMAKE_COMMAND} -E chdir "${stage}"
    ${CMAKE_COMMAND} -E tar cf "${SPOTRA_ARCHIVE}" --format=zip --mtime=2000-01-01 spotra-mcp
  DEPENDS spotra-mcp ${SPOTRA_ARCHIVE_DLLS} "${SPOTRA_ARCHIVE_README}"
  COMMENT "Packing ${SPOTRA_ARCHIVE_NAME}.zip"
  VERBATIM)
add_custom_target(spotra_mcp_archive ALL DEPENDS "${SPOTRA_ARCHIVE}")

if(SPOTRA_BUILD_TESTS)
  find_program(SPOTRA_OBJDUMP ${SPOTRA_MINGW}-objdump REQUIRED)
  set(check "${PROJECT_SOURCE_DIR}/mcp/windows_archive_test.py")
  add_test(NAME windows_archive_imports
    COMMAND ${SPOTRA_PYTHON} "${check}" imports "${SPOTRA_ARCHIVE}" --objdump "${SPOTRA_OBJDUMP}")
  set_tests_properties(windows_archive_imports PROPERTIES LABELS "mcp" TIMEOUT 120)
  add_test(NAME windows_archive_manifest COMMAND ${SPOTRA_PYTHON} "${check}" manifest "${SPOTRA_ARCHIVE}")
  set_tests_properties(windows_archive_manifest PROPERTIES LABELS "mcp" TIMEOUT 60)
  add_test(NAME windows_archive_readme
    COMMAND ${SPOTRA_PYTHON} "${check}" readme "${SPOTRA_ARCHIVE}"
      --model-table "${PROJECT_SOURCE_DIR}/desktop/models/model_folder.h" --model-host "${SPOTRA_MODEL_HOST}")
  set_tests_properties(windows_archive_readme PROPERTIES LABELS "mcp" TIMEOUT 60)
  add_test(NAME windows_archive_e2e
    COMMAND ${SPOTRA_PYTHON} "${check}" serve "${SPOTRA_ARCHIVE}" --wine "${CMAKE_CROSSCOMPILING_EMULATOR}"
      --node "${SPOTRA_NODE}" --e2e "${PROJECT_SOURCE_DIR}/mcp/e2e" --models "${SPOTRA_TEST_MODELS}")
  set_tests_properties(windows_archive_e2e PROPERTIES LABELS "mcp;model;e2e" TIMEOUT 300)
endif()
