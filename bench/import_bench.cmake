# The import benchmark makes its audio files with Debian's ffmpeg and measures, beside our decoder, a
# plain libavformat/libavcodec/libswresample loop and the ffmpeg program.
find_program(IMPORT_BENCH_FFMPEG NAMES ffmpeg PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
pkg_check_modules(IMPORT_BENCH_LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
target_compile_definitions(${name} PRIVATE VOXMERE_FFMPEG="${IMPORT_BENCH_FFMPEG}")
target_link_libraries(${name} PRIVATE PkgConfig::IMPORT_BENCH_LIBAV)
add_dependencies(${name} parakeet_bench_model)
