# Speech recordings (espeak-ng + sox) and small fake detector networks (python3-onnx), generated into
# the build's fixture folder. The audio tests use the speech recordings too.
set(VOXMERE_VAD_FIXTURE_DIR "${VOXMERE_TEST_FIXTURE_DIR}/vad")
set(VOXMERE_SPEECH_FIXTURES
  "${VOXMERE_VAD_FIXTURE_DIR}/speech_16k.f32"
  "${VOXMERE_VAD_FIXTURE_DIR}/speech_48k_stereo.f32"
  "${VOXMERE_VAD_FIXTURE_DIR}/speech_spans.txt")
add_custom_command(
  OUTPUT ${VOXMERE_SPEECH_FIXTURES}
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/fixtures/make_speech_fixture.sh" "${VOXMERE_VAD_FIXTURE_DIR}"
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/fixtures/make_speech_fixture.sh"
  COMMENT "Generating speech fixtures")
set(VOXMERE_FAKE_VAD_MODELS
  "${VOXMERE_VAD_FIXTURE_DIR}/vad_probe.onnx"
  "${VOXMERE_VAD_FIXTURE_DIR}/vad_bad_hn.onnx"
  "${VOXMERE_VAD_FIXTURE_DIR}/vad_no_cn.onnx"
  "${VOXMERE_VAD_FIXTURE_DIR}/vad_empty_output.onnx")
add_custom_command(
  OUTPUT ${VOXMERE_FAKE_VAD_MODELS}
  COMMAND "${VOXMERE_PYTHON3}" "${CMAKE_SOURCE_DIR}/scripts/fixtures/make_fake_vad_models.py" "${VOXMERE_VAD_FIXTURE_DIR}"
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/fixtures/make_fake_vad_models.py"
  COMMENT "Generating fake voice-activity networks")
add_custom_target(voxmere_vad_fixtures DEPENDS ${VOXMERE_SPEECH_FIXTURES} ${VOXMERE_FAKE_VAD_MODELS})
add_dependencies(${VOXMERE_TEST_TARGET} voxmere_vad_fixtures)
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE
  VOXMERE_VAD_FIXTURE_DIR="${VOXMERE_VAD_FIXTURE_DIR}"
  VOXMERE_SILERO_MODEL="${VOXMERE_THIRD_PARTY_DIR}/models/silero_vad.onnx")
