# The tests' stand-in for the Moonshine runtime (tests/standin): a shared library of our own with the
# runtime's nine entry points, and two variants of it (one without moonshine_transcribe_stream, one
# whose loads fail). It is never installed: the service finds it only where a test puts it.
set(VOXMERE_STANDIN_DIR "${CMAKE_BINARY_DIR}/standin")

function(voxmere_moonshine_standin target)
  add_library(${target} SHARED "${CMAKE_CURRENT_SOURCE_DIR}/standin/moonshine_standin.cpp")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src")
  target_compile_definitions(${target} PRIVATE ${ARGN})
  # No STB_GNU_UNIQUE symbols: they would keep the library mapped after its last dlclose, and the
  # tests check that a refused runtime is closed again.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY "${VOXMERE_STANDIN_DIR}")
endfunction()

voxmere_moonshine_standin(moonshine_standin)
voxmere_moonshine_standin(moonshine_standin_nostream STANDIN_WITHOUT_TRANSCRIBE_STREAM)
voxmere_moonshine_standin(moonshine_standin_badload STANDIN_LOAD_FAILS)

# A test binary that arranges the stand-in libraries (and the Moonshine-shaped model files that the
# test settings' digests describe) for the service.
function(voxmere_use_moonshine_standin target)
  add_dependencies(${target} moonshine_standin moonshine_standin_nostream moonshine_standin_badload)
  target_compile_definitions(${target} PRIVATE
    VOXMERE_STANDIN_LIB="$<TARGET_FILE:moonshine_standin>"
    VOXMERE_STANDIN_NOSTREAM_LIB="$<TARGET_FILE:moonshine_standin_nostream>"
    VOXMERE_STANDIN_BADLOAD_LIB="$<TARGET_FILE:moonshine_standin_badload>")
endfunction()
