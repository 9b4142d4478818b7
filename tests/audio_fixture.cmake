# Tests that need a sound server share one private PulseAudio daemon (scripts/audio-up.sh), started by a
# ctest fixture before the first of them and stopped by its pid after the last. Its folder lives under
# /tmp with a short name, since a unix socket path is limited to 108 bytes.
#
# voxmere_use_pulse_fixture(target test_regex): the tests of `target` whose names match `test_regex`
# require the daemon, reach it through PULSE_SERVER (never the user's server; PULSE_COOKIE keeps clients
# from writing one into the user's home), and hold one resource
# lock, so that each may change the server (load and unload modules, record, play) without disturbing
# another; each must leave the server as it found it. The target gets VOXMERE_PULSE_DIR and
# VOXMERE_PULSE_SERVER compiled in (see tests/support/pulse.h).
string(MD5 _voxmere_pulse_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_voxmere_pulse_hash}" 0 12 _voxmere_pulse_hash)
set(VOXMERE_PULSE_DIR "/tmp/voxmere-pulse-${_voxmere_pulse_hash}")
set(VOXMERE_PULSE_SERVER "unix:${VOXMERE_PULSE_DIR}/run/native")

function(voxmere_pulse_fixture_tests)
  get_property(done GLOBAL PROPERTY VOXMERE_PULSE_FIXTURE_DEFINED)
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY VOXMERE_PULSE_FIXTURE_DEFINED TRUE)
  add_test(NAME pulse_daemon_up COMMAND "${CMAKE_SOURCE_DIR}/scripts/audio-up.sh" "${VOXMERE_PULSE_DIR}")
  add_test(NAME pulse_daemon_down COMMAND "${CMAKE_SOURCE_DIR}/scripts/audio-down.sh" "${VOXMERE_PULSE_DIR}")
  set_tests_properties(pulse_daemon_up PROPERTIES FIXTURES_SETUP voxmere_pulse TIMEOUT 60
    RESOURCE_LOCK voxmere_pulse)
  set_tests_properties(pulse_daemon_down PROPERTIES FIXTURES_CLEANUP voxmere_pulse TIMEOUT 30
    RESOURCE_LOCK voxmere_pulse)
endfunction()

function(voxmere_use_pulse_fixture target test_regex)
  voxmere_pulse_fixture_tests()
  target_compile_definitions(${target} PRIVATE
    VOXMERE_PULSE_DIR="${VOXMERE_PULSE_DIR}"
    VOXMERE_PULSE_SERVER="${VOXMERE_PULSE_SERVER}")
  # One file per call, so that several calls for one target (several regexes) all apply.
  string(MD5 regex_hash "${test_regex}")
  string(SUBSTRING "${regex_hash}" 0 8 regex_hash)
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_pulse_fixture_${regex_hash}.cmake")
  file(WRITE "${props_file}"
    "foreach(_t IN LISTS ${target}_TESTS)\n"
    "  if(_t MATCHES \"${test_regex}\")\n"
    "    set_tests_properties(\"\${_t}\" PROPERTIES FIXTURES_REQUIRED voxmere_pulse\n"
    "      RESOURCE_LOCK voxmere_pulse\n"
    "      ENVIRONMENT_MODIFICATION \"PULSE_SERVER=set:${VOXMERE_PULSE_SERVER};PULSE_COOKIE=set:${VOXMERE_PULSE_DIR}/cookie;PULSE_SOURCE=unset:;PULSE_SINK=unset:\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
endfunction()
