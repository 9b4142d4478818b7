# The dictation tests run the generated Parakeet-shaped model, the real Silero VAD v4 and the speech
# recordings of the voice-activity fixtures.
add_dependencies(${VOXMERE_TEST_TARGET} orvane_parakeet_fixture voxmere_vad_fixtures)
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE
  VOXMERE_VAD_FIXTURE_DIR="${VOXMERE_TEST_FIXTURE_DIR}/vad"
  VOXMERE_SILERO_MODEL="${VOXMERE_THIRD_PARTY_DIR}/models/silero_vad.onnx")
