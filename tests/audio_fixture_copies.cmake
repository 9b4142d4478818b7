# Run by ctest (not by cmake) from a file tests/audio_fixture.cmake writes: registers a copy of each
# test in _voxmere_copy_tests_file (a list gtest_discover_tests wrote) whose name matches
# _voxmere_copy_regex, named with _voxmere_copy_suffix, with the same command and properties, except
# that it requires fixture _voxmere_copy_fixture, holds the resource lock of that name, gets the
# environment changes _voxmere_copy_env and the COST _voxmere_copy_cost; a copy whose name also
# matches _voxmere_copy_alone_regex runs alone, under _voxmere_copy_alone_wrapper. The list is read as
# the code it is, with its add_test and set_tests_properties calls routed here, so that every argument
# arrives exactly as ctest would see it.
if(NOT EXISTS "${_voxmere_copy_tests_file}")
  return()  # not built yet: the target's own include reports that
endif()
set(_voxmere_copied "")
set(_voxmere_copies_alone "")
function(_voxmere_copy_add_test name)
  if(name MATCHES "${_voxmere_copy_regex}")
    list(FIND _voxmere_copies_all "${name}${_voxmere_copy_suffix}" seen)
    if(seen EQUAL -1)  # a test matching two regexes is copied once
      if(NOT _voxmere_copy_alone_regex STREQUAL "" AND name MATCHES "${_voxmere_copy_alone_regex}")
        add_test("${name}${_voxmere_copy_suffix}" "${_voxmere_copy_alone_wrapper}" ${ARGN})
        set(_voxmere_copies_alone ${_voxmere_copies_alone} "${name}" PARENT_SCOPE)
      else()
        add_test("${name}${_voxmere_copy_suffix}" ${ARGN})
      endif()
      set(_voxmere_copied ${_voxmere_copied} "${name}" PARENT_SCOPE)
      set(_voxmere_copies_all ${_voxmere_copies_all} "${name}${_voxmere_copy_suffix}" PARENT_SCOPE)
    endif()
  endif()
endfunction()
function(_voxmere_copy_set_tests_properties name)
  list(FIND _voxmere_copied "${name}" copied)
  if(NOT copied EQUAL -1)
    set_tests_properties("${name}${_voxmere_copy_suffix}" ${ARGN})
  endif()
endfunction()
macro(_voxmere_copy_ignore)
endmacro()
file(READ "${_voxmere_copy_tests_file}" _voxmere_copy_script)
string(REGEX REPLACE "(^|\n)add_test\\(" "\\1_voxmere_copy_add_test(" _voxmere_copy_script "${_voxmere_copy_script}")
string(REGEX REPLACE "(^|\n)set_tests_properties\\(" "\\1_voxmere_copy_set_tests_properties("
  _voxmere_copy_script "${_voxmere_copy_script}")
string(REGEX REPLACE "(^|\n)set\\(" "\\1_voxmere_copy_ignore(" _voxmere_copy_script "${_voxmere_copy_script}")
cmake_language(EVAL CODE "${_voxmere_copy_script}")
foreach(_voxmere_t IN LISTS _voxmere_copied)
  set_tests_properties("${_voxmere_t}${_voxmere_copy_suffix}" PROPERTIES FIXTURES_REQUIRED "${_voxmere_copy_fixture}"
    RESOURCE_LOCK "${_voxmere_copy_fixture}" ENVIRONMENT_MODIFICATION "${_voxmere_copy_env}" COST "${_voxmere_copy_cost}")
endforeach()
foreach(_voxmere_t IN LISTS _voxmere_copies_alone)
  set_tests_properties("${_voxmere_t}${_voxmere_copy_suffix}" PROPERTIES RUN_SERIAL TRUE)
endforeach()
