# The download tests talk to tests/fixtures/https_server.py on 127.0.0.1, on the port that the test
# settings name. Tests of `target` whose names match `test_regex` get one shared resource lock, so
# no two of them hold the port at once.
function(voxmere_use_https_fixture target test_regex)
  if(VOXMERE_TEST_SETTINGS)
    set(port ${VOXMERE_TEST_HTTPS_PORT})
  else()
    set(port 0)
  endif()
  target_compile_definitions(${target} PRIVATE
    VOXMERE_HTTPS_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/fixtures/https_server.py"
    VOXMERE_TEST_HTTPS_PORT=${port}
    VOXMERE_TEST_HTTPS_DIR="${CMAKE_BINARY_DIR}/fixtures/https"
    VOXMERE_TEST_SETTINGS_ON=$<BOOL:${VOXMERE_TEST_SETTINGS}>)
  set(lock_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_https_lock.cmake")
  file(WRITE "${lock_file}"
    "foreach(_t IN LISTS ${target}_TESTS)\n"
    "  if(_t MATCHES \"${test_regex}\")\n"
    "    set_tests_properties(\"\${_t}\" PROPERTIES RESOURCE_LOCK voxmere_test_https_port)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${lock_file}")
endfunction()
