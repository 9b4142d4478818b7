# The resampler benchmark measures libsoxr and libsamplerate beside our converter (benchmark only).
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
target_link_libraries(${name} PRIVATE PkgConfig::SOXR PkgConfig::SAMPLERATE)
