# The benchmark's synthetic Parakeet model, scaled to realistic work per step.
find_program(PARAKEET_BENCH_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(PARAKEET_BENCH_SCRIPT "${CMAKE_SOURCE_DIR}/scripts/fixtures/make_parakeet_fixture.py")
set(PARAKEET_BENCH_DIR "${CMAKE_BINARY_DIR}/bench-work")
add_custom_command(
  OUTPUT "${PARAKEET_BENCH_DIR}/parakeet-bench/vocab.txt"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${PARAKEET_BENCH_DIR}"
  COMMAND "${PARAKEET_BENCH_PYTHON3}" "${PARAKEET_BENCH_SCRIPT}" "${PARAKEET_BENCH_DIR}" --bench
  DEPENDS "${PARAKEET_BENCH_SCRIPT}"
  COMMENT "Generating the Parakeet benchmark model"
  VERBATIM)
add_custom_target(parakeet_bench_model DEPENDS "${PARAKEET_BENCH_DIR}/parakeet-bench/vocab.txt")
add_dependencies(parakeet_bench parakeet_bench_model)
