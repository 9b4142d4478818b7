# Build settings: each is a cache variable with a documented default, compiled into src/util/settings.
# The test build overrides some of them (see tests/CMakeLists.txt); nothing reads them from the environment.
set(VOXMERE_SETTINGS_SOURCE "${CMAKE_BINARY_DIR}/generated/settings.cpp")
configure_file("${CMAKE_SOURCE_DIR}/cmake/settings.cpp.in" "${VOXMERE_SETTINGS_SOURCE}" @ONLY)
