# The lifecycle tests record into a real channel pipeline: generated Parakeet-shaped model and the
# real Silero detector.
add_dependencies(${VOXMERE_TEST_TARGET} orvane_parakeet_fixture)
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE
  VOXMERE_SILERO_MODEL="${VOXMERE_THIRD_PARTY_DIR}/models/silero_vad.onnx")
# The fence tests feed the speech recording of the voice-activity fixtures into the fake microphone.
add_dependencies(${VOXMERE_TEST_TARGET} voxmere_vad_fixtures)
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE VOXMERE_VAD_FIXTURE_DIR="${VOXMERE_TEST_FIXTURE_DIR}/vad")
