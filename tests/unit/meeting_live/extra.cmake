# The lifecycle tests record into a real channel pipeline: generated Parakeet-shaped model and the
# real Silero detector.
add_dependencies(${VOXMERE_TEST_TARGET} orvane_parakeet_fixture)
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE
  VOXMERE_SILERO_MODEL="${VOXMERE_THIRD_PARTY_DIR}/models/silero_vad.onnx")
