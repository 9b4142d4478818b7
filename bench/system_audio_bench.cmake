# The system-audio benchmark plays into its own private sound server through libpulse-simple.
pkg_check_modules(LIBPULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(${name} PRIVATE PkgConfig::LIBPULSE_SIMPLE)
