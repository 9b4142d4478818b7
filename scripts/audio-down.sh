#!/usr/bin/env bash
# Stops the private PulseAudio server that scripts/audio-up.sh started in DIR, by its pids.
# Usage: scripts/audio-down.sh [DIR]   (DIR defaults to $AUDIO_DIR)
D=${1:-${AUDIO_DIR:-}}
[ -n "$D" ] || { echo "audio-down: no folder given" >&2; exit 1; }
alive() {  # a zombie waiting for its reaper counts as gone
  [ -d "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}
stop_pid() {  # pid, expected command name
  local pid=$1 comm=$2
  [ -n "$pid" ] && alive "$pid" || return 0
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$comm" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do alive "$pid" || return 0; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
}
for f in keep1 keep2; do
  [ -f "$D/$f.pid" ] && stop_pid "$(cat "$D/$f.pid")" pacat
  rm -f "$D/$f.pid"
done
[ -f "$D/run/pid" ] && stop_pid "$(tr -dc 0-9 < "$D/run/pid")" pulseaudio
rm -f "$D/run/pid"
true
