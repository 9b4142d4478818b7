# The resampler benchmark measures libsoxr beside our converter (benchmark only).
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
target_link_libraries(${name} PRIVATE PkgConfig::SOXR)
