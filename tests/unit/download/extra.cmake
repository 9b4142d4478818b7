# The download tests talk to tests/fixtures/https_server.py on 127.0.0.1. Tests that use the port named
# by the test settings must not run at the same time, so they share one resource lock.
if(VOXMERE_TEST_SETTINGS)
  set(_voxmere_https_port ${VOXMERE_TEST_HTTPS_PORT})
else()
  set(_voxmere_https_port 0)
endif()
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE
  VOXMERE_HTTPS_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/fixtures/https_server.py"
  VOXMERE_TEST_HTTPS_PORT=${_voxmere_https_port}
  VOXMERE_TEST_HTTPS_DIR="${CMAKE_BINARY_DIR}/fixtures/https"
  VOXMERE_SILERO_MODEL="${VOXMERE_THIRD_PARTY_DIR}/models/silero_vad.onnx"
  VOXMERE_TEST_SETTINGS_ON=$<BOOL:${VOXMERE_TEST_SETTINGS}>)
set(_voxmere_lock_file "${CMAKE_CURRENT_BINARY_DIR}/${VOXMERE_TEST_TARGET}_https_lock.cmake")
file(WRITE "${_voxmere_lock_file}"
  "if(${VOXMERE_TEST_TARGET}_TESTS)\n"
  "  set_tests_properties(\${${VOXMERE_TEST_TARGET}_TESTS} PROPERTIES RESOURCE_LOCK voxmere_test_https_port)\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_voxmere_lock_file}")
