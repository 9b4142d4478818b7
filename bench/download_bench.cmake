# The loopback HTTPS server of the tests serves the benchmark's files.
target_compile_definitions(${name} PRIVATE
  VOXMERE_PYTHON3="/usr/bin/python3"
  VOXMERE_HTTPS_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/tests/fixtures/https_server.py")
