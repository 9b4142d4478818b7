#!/usr/bin/env bash
# Starts a private PipeWire server with its pulse server for the tests, beside the PulseAudio one of
# audio-up.sh and with the same devices (speakers, micfeed, virtmic; see audio-common.sh), reachable
# only through PULSE_SERVER and writing nothing outside its folder. WirePlumber needs a session bus, so
# the server gets a D-Bus daemon of its own, with no service activation (it starts nothing else).
# Usage: scripts/pipewire-up.sh [DIR]   (DIR defaults to $AUDIO_DIR, else a new temporary folder)
# Prints "export PULSE_SERVER=unix:DIR/run/pulse/native PULSE_COOKIE=DIR/cookie" on success. Stop it
# with scripts/pipewire-down.sh DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
D=${1:-${AUDIO_DIR:-}}
[ -n "$D" ] || D=$(mktemp -d /tmp/voxmere-pw.XXXXXX)
mkdir -p "$D"
D=$(cd "$D" && pwd)
# shellcheck source=scripts/audio-common.sh
. "$here/audio-common.sh"
"$here/pipewire-down.sh" "$D" >/dev/null 2>&1 || true
rm -rf "$D/run" "$D/state" "$D/cfg" "$D/home" "$D/data" "$D/unavailable" "$D/ready" "$D/stopping" "$D"/*.log
require_tools "pipewire pipewire-pulse wireplumber pulseaudio-utils dbus-daemon" \
  pipewire pipewire-pulse wireplumber dbus-daemon pactl parec
mkdir -p "$D/run" "$D/state" "$D/cfg" "$D/home" "$D/data"
chmod 700 "$D/run"
# Every place the daemons keep state or look for a user's configuration is inside DIR.
export HOME=$D/home XDG_RUNTIME_DIR=$D/run XDG_CONFIG_HOME=$D/cfg XDG_STATE_HOME=$D/state XDG_DATA_HOME=$D/data
export PULSE_SERVER=unix:$D/run/pulse/native PULSE_COOKIE=$D/cookie  # clients would make ~/.config/pulse/cookie
export DBUS_SESSION_BUS_ADDRESS=unix:path=$D/run/bus
unset PULSE_SINK PULSE_SOURCE PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR DISPLAY WAYLAND_DISPLAY
cat > "$D/dbus.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$D/run/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
XML
# The graph may run at 16 kHz as well as 48 kHz: with only 16 kHz nodes running (a 16 kHz pipe source
# and its reader) it switches to their rate and resamples nothing, so their samples arrive exact.
mkdir -p "$D/cfg/pipewire/pipewire.conf.d"
cat > "$D/cfg/pipewire/pipewire.conf.d/rates.conf" <<CONF
context.properties = { default.clock.allowed-rates = [ 48000 16000 ] }
CONF
failed() {  # what, log
  echo "pipewire-up: $1; its log:" >&2
  tail -n 20 "$2" >&2 2>/dev/null || true
  "$here/pipewire-down.sh" "$D" >/dev/null 2>&1 || true
  unavailable "$1 here (see $2)"
}
dbus-daemon --config-file="$D/dbus.conf" --fork --print-pid=1 >"$D/dbus.pid" 2>"$D/dbus.log" ||
  failed "the private D-Bus daemon did not start" "$D/dbus.log"
start() {  # name, program: runs it in its own session, its pid in DIR/name.pid
  setsid "$2" </dev/null >"$D/$1.log" 2>&1 & echo $! > "$D/$1.pid"
}
start pipewire pipewire
wait_for test -S "$D/run/pipewire-0" || failed "pipewire did not start" "$D/pipewire.log"
start wireplumber wireplumber
# The pulse server runs under a keeper that starts it again should it end (see pw-keeper.sh).
setsid "$here/pw-keeper.sh" "$D" </dev/null >/dev/null 2>&1 & echo $! > "$D/pw-keeper.pid"
wait_for test -s "$D/pipewire-pulse.pid"
wait_for pactl info || failed "pipewire-pulse did not start" "$D/pipewire-pulse.log"
load_pipewire_devices || failed "the test devices could not be set up" "$D/wireplumber.log"
warm_up_sources
echo started > "$D/ready"
echo "export PULSE_SERVER=unix:$D/run/pulse/native PULSE_COOKIE=$D/cookie"
