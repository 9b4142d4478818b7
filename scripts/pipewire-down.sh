#!/usr/bin/env bash
# Stops the private PipeWire server that scripts/pipewire-up.sh started in DIR, by its pids.
# Usage: scripts/pipewire-down.sh [DIR]   (DIR defaults to $AUDIO_DIR)
D=${1:-${AUDIO_DIR:-}}
[ -n "$D" ] || { echo "pipewire-down: no folder given" >&2; exit 1; }
. "$(cd "$(dirname "$0")" && pwd)/audio-common.sh"
# The keeper first (so that it starts nothing again), then the clients, the bus last.
touch "$D/stopping" 2>/dev/null
rm -f "$D/ready"
stop_pid_file "$D/pw-keeper.pid" pw-keeper.sh
stop_pid_file "$D/pipewire-pulse.pid" pipewire-pulse
stop_pid_file "$D/wireplumber.pid" wireplumber
stop_pid_file "$D/pipewire.pid" pipewire
stop_pid_file "$D/dbus.pid" dbus-daemon
true
