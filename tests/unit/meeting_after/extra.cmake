# Audio files in the compressed formats are made at test time with Debian's ffmpeg.
find_program(VOXMERE_FFMPEG NAMES ffmpeg PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
include("${CMAKE_CURRENT_LIST_DIR}/../../plateau_fixture.cmake")
voxmere_use_plateau_fixture(${VOXMERE_TEST_TARGET})
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE
  VOXMERE_FFMPEG="${VOXMERE_FFMPEG}"
  VOXMERE_SILERO_MODEL="${VOXMERE_THIRD_PARTY_DIR}/models/silero_vad.onnx")
voxmere_use_https_fixture(${VOXMERE_TEST_TARGET} "VadMissing")
