# Build settings: each is a cache variable with a documented default, compiled into src/util/settings.
# The test build overrides them (VOXMERE_TEST_SETTINGS below); nothing reads them from the environment.

# Base URL of the model-hosting service; files are fetched from {base}/{owner}/{repository}/resolve/main/{file}.
set(VOXMERE_MODEL_HOST_BASE "https://huggingface.co" CACHE STRING "Model-hosting service base URL")
# Owner of the parakeet-tdt-0.6b-v2-onnx and parakeet-tdt-0.6b-v3-onnx repositories.
set(VOXMERE_PARAKEET_OWNER "istupakov" CACHE STRING "Owner of the Parakeet model repositories")
# Owner of the `vad` repository that serves silero_vad.onnx (Silero VAD v4, 1,807,522 bytes).
set(VOXMERE_VAD_OWNER "csukuangfj" CACHE STRING "Owner of the voice-activity model repository")
# SHA-256 of silero_vad.onnx (Silero VAD v4).
set(VOXMERE_VAD_SHA256 "a35ebf52fd3ce5f1469b2a36158dba761bc47b973ea3382b3186ca15b1f5af28" CACHE STRING
    "SHA-256 of the voice-activity model file")
# Moonshine Tiny download service; files come from {host}/model/tiny-en/quantized/tiny-en/{file}.
set(VOXMERE_MOONSHINE_HOST "https://download.moonshine.ai" CACHE STRING "Moonshine model download service")
# SHA-256 digests of the three Moonshine Tiny English files served by that host, as 64 lowercase hex
# characters each. Empty (the default) means this build cannot check the files, and Moonshine Tiny is
# then offered as unavailable and refused rather than trusted unchecked.
set(VOXMERE_MOONSHINE_ENCODER_SHA256 "" CACHE STRING "SHA-256 of encoder_model.ort")
set(VOXMERE_MOONSHINE_DECODER_SHA256 "" CACHE STRING "SHA-256 of decoder_model_merged.ort")
set(VOXMERE_MOONSHINE_TOKENIZER_SHA256 "" CACHE STRING "SHA-256 of tokenizer.bin")
# Extra CA bundle trusted for downloads in addition to the system's (empty: the system's only).
set(VOXMERE_EXTRA_CA_FILE "" CACHE STRING "Additional CA certificate file for HTTPS downloads")

# The test build points the download settings at the tests' loopback HTTPS server and trusts the CA that
# is made here for it (verification stays on). The port is derived from the build folder, so two build
# folders can run their tests at the same time.
option(VOXMERE_TEST_SETTINGS "Use the test values of the download settings (loopback HTTPS server)" OFF)
if(VOXMERE_TEST_SETTINGS)
  string(SHA256 _voxmere_dir_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${_voxmere_dir_hash}" 0 6 _voxmere_dir_hash)
  math(EXPR _voxmere_port "20000 + (0x${_voxmere_dir_hash} % 10000)")
  set(VOXMERE_TEST_HTTPS_PORT "${_voxmere_port}" CACHE STRING "Port of the tests' loopback HTTPS server")
  set(VOXMERE_TEST_HTTPS_DIR "${CMAKE_BINARY_DIR}/fixtures/https")
  set(_voxmere_base "https://127.0.0.1:${VOXMERE_TEST_HTTPS_PORT}")
  set(VOXMERE_MODEL_HOST_BASE "${_voxmere_base}")
  set(VOXMERE_PARAKEET_OWNER "test-owner")
  set(VOXMERE_VAD_OWNER "test-vad-owner")
  set(VOXMERE_MOONSHINE_HOST "${_voxmere_base}/moonshine")
  # Digests of the tests' generated Moonshine-shaped files (tests/fixtures/https_server.h, pattern_bytes).
  set(VOXMERE_MOONSHINE_ENCODER_SHA256 "d6527418e0f518fdaabeae948a75584f4b455bc5c2e297b04b9e02a9f52dd68d")
  set(VOXMERE_MOONSHINE_DECODER_SHA256 "b1b579c1f7bfdd65b7da9e86a477afa831d0ddaa987eebf2a1b5be98ece3a16a")
  set(VOXMERE_MOONSHINE_TOKENIZER_SHA256 "28a7652489e33711972b7b9791c5a78e1aa6e314fb464e6c8cbeb603af3af539")
  set(VOXMERE_EXTRA_CA_FILE "${VOXMERE_TEST_HTTPS_DIR}/ca.pem")
  if(NOT EXISTS "${VOXMERE_TEST_HTTPS_DIR}/server.pem")
    find_program(VOXMERE_OPENSSL openssl REQUIRED)
    file(MAKE_DIRECTORY "${VOXMERE_TEST_HTTPS_DIR}")
    file(WRITE "${VOXMERE_TEST_HTTPS_DIR}/server.ext"
      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n")
    foreach(_voxmere_cmd
        "req;-x509;-newkey;rsa:2048;-nodes;-keyout;ca.key;-out;ca.pem;-days;3650;-subj;/CN=voxmere test CA"
        "req;-newkey;rsa:2048;-nodes;-keyout;server.key;-out;server.csr;-subj;/CN=127.0.0.1"
        "x509;-req;-in;server.csr;-CA;ca.pem;-CAkey;ca.key;-CAcreateserial;-out;server.pem;-days;3650;-extfile;server.ext")
      execute_process(COMMAND "${VOXMERE_OPENSSL}" ${_voxmere_cmd}
        WORKING_DIRECTORY "${VOXMERE_TEST_HTTPS_DIR}" RESULT_VARIABLE _voxmere_rc OUTPUT_QUIET ERROR_QUIET)
      if(NOT _voxmere_rc EQUAL 0)
        file(REMOVE "${VOXMERE_TEST_HTTPS_DIR}/server.pem")
        message(FATAL_ERROR "openssl failed making the test certificates: ${_voxmere_cmd}")
      endif()
    endforeach()
  endif()
endif()

# The Moonshine digests come as a set: all three, each a lowercase hex SHA-256, or none.
set(_voxmere_moonshine_digests
  VOXMERE_MOONSHINE_ENCODER_SHA256 VOXMERE_MOONSHINE_DECODER_SHA256 VOXMERE_MOONSHINE_TOKENIZER_SHA256)
set(_voxmere_digest_count 0)
foreach(_voxmere_digest ${_voxmere_moonshine_digests})
  if(NOT "${${_voxmere_digest}}" STREQUAL "")
    if(NOT "${${_voxmere_digest}}" MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "${_voxmere_digest} must be 64 lowercase hexadecimal characters")
    endif()
    string(LENGTH "${${_voxmere_digest}}" _voxmere_digest_length)
    if(NOT _voxmere_digest_length EQUAL 64)
      message(FATAL_ERROR "${_voxmere_digest} must be 64 lowercase hexadecimal characters")
    endif()
    math(EXPR _voxmere_digest_count "${_voxmere_digest_count} + 1")
  endif()
endforeach()
if(NOT _voxmere_digest_count EQUAL 0 AND NOT _voxmere_digest_count EQUAL 3)
  message(FATAL_ERROR "Set all three of ${_voxmere_moonshine_digests}, or none of them")
endif()

set(VOXMERE_SETTINGS_SOURCE "${CMAKE_BINARY_DIR}/generated/settings.cpp")
configure_file("${CMAKE_SOURCE_DIR}/cmake/settings.cpp.in" "${VOXMERE_SETTINGS_SOURCE}" @ONLY)
