# The capture benchmark feeds its own private sound server with a libpulse-simple playback stream.
pkg_check_modules(LIBPULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(${name} PRIVATE PkgConfig::LIBPULSE_SIMPLE)
