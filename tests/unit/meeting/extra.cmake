# The meeting tests run the generated Parakeet-shaped model, the real Silero detector on the speech
# recording of the voice-activity fixtures, and a spool-writing helper process that they kill.
add_dependencies(${VOXMERE_TEST_TARGET} orvane_parakeet_fixture voxmere_vad_fixtures)
add_executable(meeting_spool_writer "${CMAKE_CURRENT_LIST_DIR}/helper/spool_writer.cpp")
target_link_libraries(meeting_spool_writer PRIVATE voxmere_core)
add_dependencies(${VOXMERE_TEST_TARGET} meeting_spool_writer)
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE
  VOXMERE_VAD_FIXTURE_DIR="${VOXMERE_TEST_FIXTURE_DIR}/vad"
  VOXMERE_SILERO_MODEL="${VOXMERE_THIRD_PARTY_DIR}/models/silero_vad.onnx"
  MEETING_SPOOL_WRITER="$<TARGET_FILE:meeting_spool_writer>")
