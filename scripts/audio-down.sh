#!/usr/bin/env bash
# Stops the private PulseAudio server that scripts/audio-up.sh started in DIR, by its pids.
# Usage: scripts/audio-down.sh [DIR]   (DIR defaults to $AUDIO_DIR)
D=${1:-${AUDIO_DIR:-}}
[ -n "$D" ] || { echo "audio-down: no folder given" >&2; exit 1; }
. "$(cd "$(dirname "$0")" && pwd)/audio-common.sh"
for f in keep1 keep2; do stop_pid_file "$D/$f.pid" pacat; done
stop_pid_file "$D/run/pid" pulseaudio
true
