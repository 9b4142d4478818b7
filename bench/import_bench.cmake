# The import benchmark makes its audio files with Debian's ffmpeg and measures ffmpeg beside our decoder.
find_program(IMPORT_BENCH_FFMPEG NAMES ffmpeg PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
target_compile_definitions(${name} PRIVATE VOXMERE_FFMPEG="${IMPORT_BENCH_FFMPEG}")
add_dependencies(${name} parakeet_bench_model)
