# The meeting benchmark drives the real binary over its pipes (tests/support/process.cpp) with the
# generated benchmark Parakeet model (made by parakeet_bench.cmake) on a private sound server.
target_sources(meeting_recording_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/support/process.cpp")
target_include_directories(meeting_recording_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_compile_definitions(meeting_recording_bench PRIVATE VOXMERE_BINARY="${CMAKE_BINARY_DIR}/voxmere")
add_dependencies(meeting_recording_bench voxmere parakeet_bench_model)
