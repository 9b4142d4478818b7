#!/bin/bash
# Keeps the pulse server of the private PipeWire server of pipewire-up.sh running. PipeWire 0.3.65's
# pulse server was seen to crash (a segfault in its protocol module) as a test's clients went away,
# which failed every later test against it. When it ends without DIR/stopping, it is started again
# and given the test devices; DIR/ready is absent meanwhile, and the tests wait for it.
# Usage: scripts/pw-keeper.sh DIR   (run by pipewire-up.sh, with its environment; stopped by
# pipewire-down.sh, by its pid)
set -u
D=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/audio-common.sh
. "$here/audio-common.sh"
first=1
while :; do
  pipewire-pulse </dev/null >>"$D/pipewire-pulse.log" 2>&1 &
  echo $! > "$D/pipewire-pulse.pid"
  if [ "$first" = 0 ]; then
    if wait_for pactl info && load_pipewire_devices; then
      warm_up_sources
      echo restarted > "$D/ready"
    fi
  fi
  first=0
  wait "$(cat "$D/pipewire-pulse.pid")"
  status=$?
  [ -e "$D/stopping" ] && exit 0
  rm -f "$D/ready"
  echo "pw-keeper: pipewire-pulse ended (status $status); starting it again" >> "$D/pipewire-pulse.log"
  sleep 0.2
done
