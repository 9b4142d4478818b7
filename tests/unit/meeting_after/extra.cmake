# Audio files in the compressed formats are made at test time with Debian's ffmpeg.
find_program(VOXMERE_FFMPEG NAMES ffmpeg PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
# Recorded speech with token plateaus for the generated Parakeet-shaped model
# (scripts/fixtures/make_plateau_fixture.py), beside the model itself.
set(VOXMERE_PLATEAU_FIXTURE_DIR "${VOXMERE_TEST_FIXTURE_DIR}/plateau")
set(VOXMERE_PLATEAU_SCRIPT "${CMAKE_SOURCE_DIR}/scripts/fixtures/make_plateau_fixture.py")
if(NOT TARGET voxmere_plateau_fixture)
  add_custom_command(
    OUTPUT "${VOXMERE_PLATEAU_FIXTURE_DIR}/plateau.stamp"
    COMMAND "${VOXMERE_PYTHON3}" "${VOXMERE_PLATEAU_SCRIPT}" "${VOXMERE_PLATEAU_FIXTURE_DIR}"
    DEPENDS "${VOXMERE_PLATEAU_SCRIPT}" "${CMAKE_SOURCE_DIR}/scripts/fixtures/make_parakeet_fixture.py"
    COMMENT "Generating plateau-scripted speech fixtures"
    VERBATIM)
  add_custom_target(voxmere_plateau_fixture DEPENDS "${VOXMERE_PLATEAU_FIXTURE_DIR}/plateau.stamp")
endif()
add_dependencies(${VOXMERE_TEST_TARGET} voxmere_plateau_fixture orvane_parakeet_fixture)
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE
  VOXMERE_FFMPEG="${VOXMERE_FFMPEG}"
  VOXMERE_PLATEAU_FIXTURE_DIR="${VOXMERE_PLATEAU_FIXTURE_DIR}"
  VOXMERE_SILERO_MODEL="${VOXMERE_THIRD_PARTY_DIR}/models/silero_vad.onnx")
voxmere_use_https_fixture(${VOXMERE_TEST_TARGET} "VadMissing")
