# Build settings: each is a cache variable with a documented default, compiled into src/util/settings.
# The test build may override them (see tests/CMakeLists.txt); nothing reads them from the environment.

# Base URL of the model-hosting service; files are fetched from {base}/{owner}/{repository}/resolve/main/{file}.
set(VOXMERE_MODEL_HOST_BASE "https://huggingface.co" CACHE STRING "Model-hosting service base URL")
# Owner of the parakeet-tdt-0.6b-v2-onnx and parakeet-tdt-0.6b-v3-onnx repositories.
set(VOXMERE_PARAKEET_OWNER "istupakov" CACHE STRING "Owner of the Parakeet model repositories")
# Owner of the `vad` repository that serves silero_vad.onnx.
set(VOXMERE_VAD_OWNER "istupakov" CACHE STRING "Owner of the voice-activity model repository")
# SHA-256 of silero_vad.onnx (Silero VAD v4).
set(VOXMERE_VAD_SHA256 "a35ebf52fd3ce5f1469b2a36158dba761bc47b973ea3382b3186ca15b1f5af28" CACHE STRING
    "SHA-256 of the voice-activity model file")
# Moonshine Tiny download service; files come from {host}/model/tiny-en/quantized/tiny-en/{file}.
set(VOXMERE_MOONSHINE_HOST "https://download.moonshine.ai" CACHE STRING "Moonshine model download service")
# SHA-256 digests of the three Moonshine Tiny English files served by that host.
set(VOXMERE_MOONSHINE_ENCODER_SHA256 "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING
    "SHA-256 of encoder_model.ort")
set(VOXMERE_MOONSHINE_DECODER_SHA256 "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING
    "SHA-256 of decoder_model_merged.ort")
set(VOXMERE_MOONSHINE_TOKENIZER_SHA256 "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING
    "SHA-256 of tokenizer.bin")
# Extra CA bundle trusted for downloads in addition to the system's (empty: the system's only).
set(VOXMERE_EXTRA_CA_FILE "" CACHE STRING "Additional CA certificate file for HTTPS downloads")

set(VOXMERE_SETTINGS_SOURCE "${CMAKE_BINARY_DIR}/generated/settings.cpp")
configure_file("${CMAKE_SOURCE_DIR}/cmake/settings.cpp.in" "${VOXMERE_SETTINGS_SOURCE}" @ONLY)
