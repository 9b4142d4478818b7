# The binding and the native stream run against the stand-in runtime built beside the tests.
voxmere_use_moonshine_standin(${VOXMERE_TEST_TARGET})
