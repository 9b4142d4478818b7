# Audio files in the compressed formats are made at test time with Debian's ffmpeg.
find_program(VOXMERE_FFMPEG NAMES ffmpeg PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE VOXMERE_FFMPEG="${VOXMERE_FFMPEG}")
