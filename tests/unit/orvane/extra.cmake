# Small Parakeet-shaped model directories generated at build time (scripts/fixtures/make_parakeet_fixture.py).
set(ORVANE_PARAKEET_FIXTURE_SCRIPT "${CMAKE_SOURCE_DIR}/scripts/fixtures/make_parakeet_fixture.py")
set(ORVANE_PARAKEET_FIXTURE_STAMP "${VOXMERE_TEST_FIXTURE_DIR}/parakeet.stamp")
add_custom_command(
  OUTPUT "${ORVANE_PARAKEET_FIXTURE_STAMP}"
  COMMAND "${VOXMERE_PYTHON3}" "${ORVANE_PARAKEET_FIXTURE_SCRIPT}" "${VOXMERE_TEST_FIXTURE_DIR}"
  DEPENDS "${ORVANE_PARAKEET_FIXTURE_SCRIPT}"
  COMMENT "Generating Parakeet-shaped test models"
  VERBATIM)
add_custom_target(orvane_parakeet_fixture DEPENDS "${ORVANE_PARAKEET_FIXTURE_STAMP}")
add_dependencies(${VOXMERE_TEST_TARGET} orvane_parakeet_fixture)
