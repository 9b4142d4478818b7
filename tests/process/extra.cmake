# The engine tests transcribe with the generated Parakeet-shaped model (scripts/fixtures).
add_dependencies(${VOXMERE_TEST_TARGET} orvane_parakeet_fixture)
voxmere_use_https_fixture(${VOXMERE_TEST_TARGET} "^(DownloadModelRequest|DownloadFaults|DownloadFraming|DownloadVad|DownloadVadShared|MoonshineDownload)\\\\.")
# Libraries the process tests preload into the service: a runtime older than the build's, and the
# faults (a full disk, logged syncs and renames) that real parts cannot be made to show.
add_library(voxmere_old_onnxruntime SHARED "${CMAKE_SOURCE_DIR}/tests/fixtures/old_onnxruntime.c")
add_library(voxmere_fault_inject SHARED "${CMAKE_SOURCE_DIR}/tests/fixtures/fault_inject.c")
foreach(_voxmere_lib voxmere_old_onnxruntime voxmere_fault_inject)
  # Preloaded beside the sanitizer runtime, so built without sanitizers of their own.
  target_compile_options(${_voxmere_lib} PRIVATE -fno-sanitize=all)
  target_link_options(${_voxmere_lib} PRIVATE -fno-sanitize=all)
  target_link_libraries(${_voxmere_lib} PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(${VOXMERE_TEST_TARGET} ${_voxmere_lib})
endforeach()
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE
  VOXMERE_OLD_ONNXRUNTIME="$<TARGET_FILE:voxmere_old_onnxruntime>"
  VOXMERE_FAULT_INJECT="$<TARGET_FILE:voxmere_fault_inject>")
# The Moonshine tests place the stand-in runtime beside a copy of the executable.
voxmere_use_moonshine_standin(${VOXMERE_TEST_TARGET})
# Dictation: the private sound servers, the generated model, Silero VAD v4 and the speech recordings.
add_dependencies(${VOXMERE_TEST_TARGET} voxmere_vad_fixtures)
target_compile_definitions(${VOXMERE_TEST_TARGET} PRIVATE
  VOXMERE_VAD_FIXTURE_DIR="${VOXMERE_TEST_FIXTURE_DIR}/vad"
  VOXMERE_SILERO_MODEL="${VOXMERE_THIRD_PARTY_DIR}/models/silero_vad.onnx")
# Meetings whose audio is transcribed again from its 16-bit files speak with token plateaus.
include("${CMAKE_SOURCE_DIR}/tests/plateau_fixture.cmake")
voxmere_use_plateau_fixture(${VOXMERE_TEST_TARGET})
# Dictations whose microphone is a pipe source scripted to the sample (the voice-activity download
# test also holds the HTTPS port, which only its first copy is locked for).
voxmere_pipewire_copies_alone(${VOXMERE_TEST_TARGET} "^(Dictation|MoonshineDictation|DownloadVad)\\\\.")
voxmere_use_pulse_fixture(${VOXMERE_TEST_TARGET} "^(Dictation|MoonshineDictation|MeetingRecording|DownloadVad)\\\\.")
voxmere_use_pulse_fixture(${VOXMERE_TEST_TARGET} "^Pulse")
