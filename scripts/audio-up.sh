#!/usr/bin/env bash
# Starts a private PulseAudio server for the tests, reachable only through PULSE_SERVER, writing
# nothing outside its folder, with the test devices of audio-common.sh (speakers, micfeed, virtmic).
# Usage: scripts/audio-up.sh [DIR]   (DIR defaults to $AUDIO_DIR, else a new temporary folder)
# Prints "export PULSE_SERVER=unix:DIR/run/native PULSE_COOKIE=DIR/cookie" on success. Stop it with scripts/audio-down.sh DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
D=${1:-${AUDIO_DIR:-}}
[ -n "$D" ] || D=$(mktemp -d /tmp/voxmere-pulse.XXXXXX)
mkdir -p "$D"
D=$(cd "$D" && pwd)
# shellcheck source=scripts/audio-common.sh
. "$here/audio-common.sh"
"$here/audio-down.sh" "$D" >/dev/null 2>&1 || true
rm -rf "$D/run" "$D/state" "$D/cfg" "$D/unavailable"
require_tools "pulseaudio pulseaudio-utils" pulseaudio pactl pacat parec
mkdir -p "$D/run" "$D/state" "$D/cfg"
chmod 700 "$D/run"
export PULSE_RUNTIME_PATH=$D/run PULSE_STATE_PATH=$D/state XDG_CONFIG_HOME=$D/cfg
export PULSE_SERVER=unix:$D/run/native PULSE_COOKIE=$D/cookie  # clients would make ~/.config/pulse/cookie
unset PULSE_SINK PULSE_SOURCE
{
  echo "load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$D/run/native"
  printf 'load-module %s\n' "${TEST_MODULES[@]}"
  echo "set-default-sink speakers"
  echo "set-default-source virtmic"
} > "$D/test.pa"
# Shared memory off: PulseAudio 16's memfd block import can hit an assertion that aborts the daemon
# under load ("memblock_free(): Assertion ... failed"), which would fail every later audio test; the
# socket carries the same audio.
pulseaudio --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes -n -F "$D/test.pa" \
  --disable-shm=yes --log-target=file:"$D/pulse.log" >/dev/null 2>&1
if ! wait_for pactl info; then
  echo "audio-up: the server did not come up; its log:" >&2
  tail -n 20 "$D/pulse.log" >&2 || true
  unavailable "pulseaudio did not start here (see $D/pulse.log)"
fi
check_test_sources
# Keep both null sinks rendering in small blocks, so that recorders get data at once.
setsid pacat -p -d micfeed --latency-msec=50 --raw --format=s16le --rate=48000 --channels=1 /dev/zero \
  </dev/null >/dev/null 2>&1 & echo $! > "$D/keep1.pid"
setsid pacat -p -d speakers --latency-msec=50 --raw --format=s16le --rate=48000 --channels=2 /dev/zero \
  </dev/null >/dev/null 2>&1 & echo $! > "$D/keep2.pid"
# The null sinks start with one block of up to 2 s: wait until each monitor really delivers.
warm_up_sources
echo "export PULSE_SERVER=unix:$D/run/native PULSE_COOKIE=$D/cookie"
