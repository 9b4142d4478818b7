# The engine tests transcribe with the generated Parakeet-shaped model (scripts/fixtures).
add_dependencies(${VOXMERE_TEST_TARGET} orvane_parakeet_fixture)
# The download tests start tests/fixtures/https_server.py on the port the test settings name; they share
# one resource lock with the unit download tests.
if(VOXMERE_TEST_SETTINGS)
  set(_voxmere_https_port ${VOXMERE_TEST_HTTPS_PORT})
else()
  set(_voxmere_https_port 0)
endif()
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE
  VOXMERE_HTTPS_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/fixtures/https_server.py"
  VOXMERE_TEST_HTTPS_PORT=${_voxmere_https_port}
  VOXMERE_TEST_HTTPS_DIR="${CMAKE_BINARY_DIR}/fixtures/https"
  VOXMERE_TEST_SETTINGS_ON=$<BOOL:${VOXMERE_TEST_SETTINGS}>)
set(_voxmere_lock_file "${CMAKE_CURRENT_BINARY_DIR}/${VOXMERE_TEST_TARGET}_https_lock.cmake")
file(WRITE "${_voxmere_lock_file}"
  "foreach(_t IN LISTS ${VOXMERE_TEST_TARGET}_TESTS)\n"
  "  if(_t MATCHES \"^DownloadModelRequest\\\\.\")\n"
  "    set_tests_properties(\"\${_t}\" PROPERTIES RESOURCE_LOCK voxmere_test_https_port)\n"
  "  endif()\n"
  "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_voxmere_lock_file}")
