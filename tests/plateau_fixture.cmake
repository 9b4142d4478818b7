# Recorded speech with token plateaus for the generated Parakeet-shaped model, beside the plateau
# preprocessor (scripts/fixtures/make_plateau_fixture.py): what transcribes exactly from 16-bit audio.
# voxmere_use_plateau_fixture(TARGET) builds it before TARGET and gives TARGET its folder.
set(VOXMERE_PLATEAU_FIXTURE_DIR "${VOXMERE_TEST_FIXTURE_DIR}/plateau")
set(VOXMERE_PLATEAU_SCRIPT "${CMAKE_SOURCE_DIR}/scripts/fixtures/make_plateau_fixture.py")
if(NOT TARGET voxmere_plateau_fixture)
  add_custom_command(
    OUTPUT "${VOXMERE_PLATEAU_FIXTURE_DIR}/plateau.stamp"
    COMMAND "${VOXMERE_PYTHON3}" "${VOXMERE_PLATEAU_SCRIPT}" "${VOXMERE_PLATEAU_FIXTURE_DIR}"
    DEPENDS "${VOXMERE_PLATEAU_SCRIPT}" "${CMAKE_SOURCE_DIR}/scripts/fixtures/make_parakeet_fixture.py"
    COMMENT "Generating plateau-scripted speech fixtures"
    VERBATIM)
  add_custom_target(voxmere_plateau_fixture DEPENDS "${VOXMERE_PLATEAU_FIXTURE_DIR}/plateau.stamp")
endif()
function(voxmere_use_plateau_fixture target)
  add_dependencies(${target} voxmere_plateau_fixture orvane_parakeet_fixture)
  target_compile_definitions(${target} PRIVATE VOXMERE_PLATEAU_FIXTURE_DIR="${VOXMERE_PLATEAU_FIXTURE_DIR}")
endfunction()
