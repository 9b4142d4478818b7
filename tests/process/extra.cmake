# The engine tests transcribe with the generated Parakeet-shaped model (scripts/fixtures).
add_dependencies(${VOXMERE_TEST_TARGET} orvane_parakeet_fixture)
voxmere_use_https_fixture(${VOXMERE_TEST_TARGET} "^DownloadModelRequest\\\\.")
voxmere_use_pulse_fixture(${VOXMERE_TEST_TARGET} "^Pulse")
# Dictation: the private PulseAudio daemon, the generated model, Silero VAD v4 and the speech recordings.
add_dependencies(${VOXMERE_TEST_TARGET} voxmere_vad_fixtures)
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE
  VOXMERE_VAD_FIXTURE_DIR="${VOXMERE_TEST_FIXTURE_DIR}/vad"
  VOXMERE_SILERO_MODEL="${VOXMERE_THIRD_PARTY_DIR}/models/silero_vad.onnx")
voxmere_use_pulse_fixture(${VOXMERE_TEST_TARGET} "^Dictation\\\\.")
voxmere_use_pulse_fixture(${VOXMERE_TEST_TARGET} "^MeetingRecording\\\\.")
