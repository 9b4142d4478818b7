#!/usr/bin/env bash
# Starts a private PulseAudio server for the tests, reachable only through PULSE_SERVER, writing
# nothing outside its folder:
#   speakers  null sink, the default sink (what the computer plays; read back from speakers.monitor)
#   micfeed   null sink fed by the tests (paplay -d micfeed f.wav)
#   virtmic   remap of micfeed.monitor, the default source: a clocked virtual microphone
# Usage: scripts/audio-up.sh [DIR]   (DIR defaults to $AUDIO_DIR, else a new temporary folder)
# Prints "export PULSE_SERVER=unix:DIR/run/native PULSE_COOKIE=DIR/cookie" on success. Stop it with scripts/audio-down.sh DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
D=${1:-${AUDIO_DIR:-}}
[ -n "$D" ] || D=$(mktemp -d /tmp/voxmere-pulse.XXXXXX)
mkdir -p "$D"
D=$(cd "$D" && pwd)
"$here/audio-down.sh" "$D" >/dev/null 2>&1 || true
rm -rf "$D/run" "$D/state" "$D/cfg" "$D/unavailable"
# A machine that cannot run a server: say why in DIR/unavailable, where the tests that need one read
# it and skip with that reason (they never pass silently).
unavailable() {
  echo "$1" > "$D/unavailable"
  echo "audio-up: $1; the tests that need a sound server will be skipped" >&2
  exit 0
}
for tool in pulseaudio pactl pacat parec; do
  command -v "$tool" >/dev/null 2>&1 || unavailable "$tool is not installed (Debian: pulseaudio pulseaudio-utils)"
done
mkdir -p "$D/run" "$D/state" "$D/cfg"
chmod 700 "$D/run"
export PULSE_RUNTIME_PATH=$D/run PULSE_STATE_PATH=$D/state XDG_CONFIG_HOME=$D/cfg
export PULSE_SERVER=unix:$D/run/native PULSE_COOKIE=$D/cookie  # clients would make ~/.config/pulse/cookie
unset PULSE_SINK PULSE_SOURCE
cat > "$D/test.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$D/run/native
load-module module-null-sink sink_name=speakers rate=48000 channels=2 sink_properties=device.description=Virtual_Speakers
load-module module-null-sink sink_name=micfeed rate=48000 channels=1 sink_properties=device.description=Mic_Feed
load-module module-remap-source source_name=virtmic master=micfeed.monitor channels=1 source_properties=device.description=Virtual_Microphone
set-default-sink speakers
set-default-source virtmic
PA
# Shared memory off: PulseAudio 16's memfd block import can hit an assertion that aborts the daemon
# under load ("memblock_free(): Assertion ... failed"), which would fail every later audio test; the
# socket carries the same audio.
pulseaudio --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes -n -F "$D/test.pa" \
  --disable-shm=yes --log-target=file:"$D/pulse.log" >/dev/null 2>&1
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
if ! pactl info >/dev/null; then
  echo "audio-up: the server did not come up; its log:" >&2
  tail -n 20 "$D/pulse.log" >&2 || true
  unavailable "pulseaudio did not start here (see $D/pulse.log)"
fi
# A failed module does not stop the daemon: check that every device is there.
for name in virtmic micfeed.monitor speakers.monitor; do
  pactl list short sources | cut -f2 | grep -qx "$name" || { echo "audio-up: source $name missing" >&2; exit 1; }
done
# Keep both null sinks rendering in small blocks, so that recorders get data at once.
setsid pacat -p -d micfeed --latency-msec=50 --raw --format=s16le --rate=48000 --channels=1 /dev/zero \
  </dev/null >/dev/null 2>&1 & echo $! > "$D/keep1.pid"
setsid pacat -p -d speakers --latency-msec=50 --raw --format=s16le --rate=48000 --channels=2 /dev/zero \
  </dev/null >/dev/null 2>&1 & echo $! > "$D/keep2.pid"
# The null sinks start with one block of up to 2 s: wait until each monitor really delivers.
for m in speakers.monitor micfeed.monitor virtmic; do
  timeout 5 parec -d "$m" --latency-msec=20 --raw --format=s16le --rate=16000 --channels=1 2>/dev/null \
    | head -c 640 >/dev/null || true
done
echo "export PULSE_SERVER=unix:$D/run/native PULSE_COOKIE=$D/cookie"
