# The engine tests transcribe with the generated Parakeet-shaped model (scripts/fixtures).
add_dependencies(${VOXMERE_TEST_TARGET} orvane_parakeet_fixture)
voxmere_use_https_fixture(${VOXMERE_TEST_TARGET} "^(DownloadModelRequest|MoonshineDownload)\\\\.")
# The Moonshine tests place the stand-in runtime beside a copy of the executable.
voxmere_use_moonshine_standin(${VOXMERE_TEST_TARGET})
