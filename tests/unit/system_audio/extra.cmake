# Suites named Pulse* run against the private PulseAudio daemon (tests/audio_fixture.cmake).
voxmere_use_pulse_fixture(${VOXMERE_TEST_TARGET} "^Pulse")
