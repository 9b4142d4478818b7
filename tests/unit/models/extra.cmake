target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE
  VOXMERE_SILERO_MODEL="${VOXMERE_THIRD_PARTY_DIR}/models/silero_vad.onnx")
voxmere_use_https_fixture(${VOXMERE_TEST_TARGET} ".*")
