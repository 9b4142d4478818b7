# Tests that need a sound server run once against each private server the suite starts itself: a
# PulseAudio daemon (scripts/audio-up.sh) and a PipeWire server with its pulse server
# (scripts/pipewire-up.sh). Each server is a ctest fixture, started before the first of its tests and
# stopped by its pids after the last, with a resource lock of its own, so that the two sets run side by
# side. Their folders live under /tmp with short names, since a unix socket path is limited to 108 bytes.
#
# voxmere_use_pulse_fixture(target test_regex): the tests of `target` whose names match `test_regex`
# require the PulseAudio daemon, and each gets a copy named "<test>@pipewire" that requires the PipeWire
# server instead: the same test binary and filter, only the environment differs. A test reaches its
# server through PULSE_SERVER (never the user's server; PULSE_COOKIE keeps clients from writing one into
# the user's home); VOXMERE_SOUND_SERVER names the server and VOXMERE_PULSE_DIR / VOXMERE_PULSE_SERVER
# say where it is (tests/support/pulse.h reads them). Each test holds its server's lock, so that it may
# change the server (load and unload modules, record, play) without disturbing another; each must leave
# the server as it found it. The target gets the PulseAudio daemon's VOXMERE_PULSE_DIR and
# VOXMERE_PULSE_SERVER compiled in, for a binary run by hand.
# A server's tests run one after another, so together they take longer than any other part of the
# suite: ctest starts them first (a COST above that of the others, until it has measured them).
set(VOXMERE_SERVER_TEST_COST 1000)
string(MD5 _voxmere_pulse_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_voxmere_pulse_hash}" 0 12 _voxmere_pulse_hash)
set(VOXMERE_PULSE_DIR "/tmp/voxmere-pulse-${_voxmere_pulse_hash}")
set(VOXMERE_PULSE_SERVER "unix:${VOXMERE_PULSE_DIR}/run/native")
set(VOXMERE_PIPEWIRE_DIR "/tmp/voxmere-pw-${_voxmere_pulse_hash}")
set(VOXMERE_PIPEWIRE_SERVER "unix:${VOXMERE_PIPEWIRE_DIR}/run/pulse/native")

# The environment that points a test at one server (an ENVIRONMENT_MODIFICATION value).
function(_voxmere_sound_server_env out kind dir server)
  set(${out} "PULSE_SERVER=set:${server};PULSE_COOKIE=set:${dir}/cookie;PULSE_SOURCE=unset:;PULSE_SINK=unset:;VOXMERE_SOUND_SERVER=set:${kind};VOXMERE_PULSE_DIR=set:${dir};VOXMERE_PULSE_SERVER=set:${server}" PARENT_SCOPE)
endfunction()

# A server's fixture: NAME_daemon_up starts it before the first test that requires FIXTURE,
# NAME_daemon_down stops it after the last.
function(_voxmere_sound_server_fixture name fixture up_script down_script dir)
  add_test(NAME ${name}_daemon_up COMMAND "${CMAKE_SOURCE_DIR}/scripts/${up_script}" "${dir}")
  add_test(NAME ${name}_daemon_down COMMAND "${CMAKE_SOURCE_DIR}/scripts/${down_script}" "${dir}")
  set_tests_properties(${name}_daemon_up PROPERTIES FIXTURES_SETUP ${fixture} TIMEOUT 60 RESOURCE_LOCK ${fixture})
  set_tests_properties(${name}_daemon_down PROPERTIES FIXTURES_CLEANUP ${fixture} TIMEOUT 30 RESOURCE_LOCK ${fixture})
endfunction()

function(voxmere_pulse_fixture_tests)
  get_property(done GLOBAL PROPERTY VOXMERE_PULSE_FIXTURE_DEFINED)
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY VOXMERE_PULSE_FIXTURE_DEFINED TRUE)
  _voxmere_sound_server_fixture(pulse voxmere_pulse audio-up.sh audio-down.sh "${VOXMERE_PULSE_DIR}")
  _voxmere_sound_server_fixture(pipewire voxmere_pipewire pipewire-up.sh pipewire-down.sh "${VOXMERE_PIPEWIRE_DIR}")
endfunction()

function(voxmere_use_pulse_fixture target test_regex)
  voxmere_pulse_fixture_tests()
  target_compile_definitions(${target} PRIVATE
    VOXMERE_PULSE_DIR="${VOXMERE_PULSE_DIR}"
    VOXMERE_PULSE_SERVER="${VOXMERE_PULSE_SERVER}")
  # The test list gtest_discover_tests writes for the target after each build, which the copies are
  # made from.
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  set(tests_file "")
  foreach(include_file IN LISTS includes)
    if(include_file MATCHES "/${target}\\[[0-9]+\\]_include\\.cmake$")
      string(REGEX REPLACE "_include\\.cmake$" "_tests.cmake" tests_file "${include_file}")
    endif()
  endforeach()
  if(tests_file STREQUAL "")
    message(FATAL_ERROR "voxmere_use_pulse_fixture: ${target} has no discovered test list")
  endif()
  get_property(alone_regex GLOBAL PROPERTY VOXMERE_PIPEWIRE_ALONE_${target})
  _voxmere_sound_server_env(pulse_env pulseaudio "${VOXMERE_PULSE_DIR}" "${VOXMERE_PULSE_SERVER}")
  _voxmere_sound_server_env(pipewire_env pipewire "${VOXMERE_PIPEWIRE_DIR}" "${VOXMERE_PIPEWIRE_SERVER}")
  # One file per call, so that several calls for one target (several regexes) all apply.
  string(MD5 regex_hash "${test_regex}")
  string(SUBSTRING "${regex_hash}" 0 8 regex_hash)
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_pulse_fixture_${regex_hash}.cmake")
  file(WRITE "${props_file}"
    "set(_voxmere_server_test_cost ${VOXMERE_SERVER_TEST_COST})\n"
    "foreach(_t IN LISTS ${target}_TESTS)\n"
    "  if(_t MATCHES \"${test_regex}\")\n"
    "    set_tests_properties(\"\${_t}\" PROPERTIES FIXTURES_REQUIRED voxmere_pulse\n"
    "      RESOURCE_LOCK voxmere_pulse COST \${_voxmere_server_test_cost}\n"
    "      ENVIRONMENT_MODIFICATION \"${pulse_env}\")\n"
    "  endif()\n"
    "endforeach()\n"
    "set(_voxmere_copy_regex \"${test_regex}\")\n"
    "set(_voxmere_copy_tests_file [==[${tests_file}]==])\n"
    "set(_voxmere_copy_suffix @pipewire)\n"
    "set(_voxmere_copy_fixture voxmere_pipewire)\n"
    "set(_voxmere_copy_env \"${pipewire_env}\")\n"
    "set(_voxmere_copy_cost ${VOXMERE_SERVER_TEST_COST})\n"
    "set(_voxmere_copy_alone_regex \"${alone_regex}\")\n"
    "set(_voxmere_copy_alone_wrapper [==[${CMAKE_SOURCE_DIR}/scripts/rerun_after_server_loss.sh]==])\n"
    "include([==[${CMAKE_SOURCE_DIR}/tests/audio_fixture_copies.cmake]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
endfunction()

# voxmere_pipewire_copies_alone(target test_regex), called before voxmere_use_pulse_fixture: the
# PipeWire copies of these tests of `target` run with no other test beside them, under
# scripts/rerun_after_server_loss.sh. PipeWire serves a recording in real time through a few periods of
# buffers; on a machine that other sanitized tests keep busy it was seen to lose a period in the
# middle of a dictation, which moves every later sample, and a microphone scripted to the sample then
# gives another text. The server says so in its log; a failed run that the log shows such a loss in
# runs once more. On PulseAudio the pipe source hands over the whole feed at once and no period is at
# stake.
function(voxmere_pipewire_copies_alone target test_regex)
  set_property(GLOBAL PROPERTY VOXMERE_PIPEWIRE_ALONE_${target} "${test_regex}")
endfunction()
