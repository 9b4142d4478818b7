# The engine tests transcribe with the generated Parakeet-shaped model (scripts/fixtures).
add_dependencies(${VOXMERE_TEST_TARGET} orvane_parakeet_fixture)
voxmere_use_https_fixture(${VOXMERE_TEST_TARGET} "^DownloadModelRequest\\\\.")
voxmere_use_pulse_fixture(${VOXMERE_TEST_TARGET} "^Pulse")
