# Shared by the scripts that start and stop a private sound server for the tests (audio-up.sh,
# pipewire-up.sh and their -down scripts); sourced, with D set to the server's folder.

alive() {  # a zombie waiting for its reaper counts as gone
  [ -d "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Stops one process by its pid, only if it still runs the expected command (a reused pid is left alone).
stop_pid() {  # pid, expected command name
  local pid=$1 comm=$2
  [ -n "$pid" ] && alive "$pid" || return 0
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$comm" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do alive "$pid" || return 0; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
}

# Stops the process whose pid is in file $1 (digits only), expected to run command $2, and drops the file.
stop_pid_file() {
  [ -f "$1" ] && stop_pid "$(tr -dc 0-9 < "$1")" "$2"
  rm -f "$1"
}

# A machine that cannot run a server: say why in D/unavailable, where the tests that need one read it
# and skip with that reason (they never pass silently).
unavailable() {
  echo "$1" > "$D/unavailable"
  echo "$(basename "$0"): $1; the tests that need this sound server will be skipped" >&2
  exit 0
}

require_tools() {  # hint, tool...
  local hint=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || unavailable "$tool is not installed (Debian: $hint)"
  done
}

# Polls a command every 50 ms for up to about a minute (a loaded machine starts a server slowly); its
# status is that of the last try.
wait_for() {
  for _ in $(seq 1200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  "$@" >/dev/null 2>&1
}

# The test devices, loaded through the server's pulse protocol (PULSE_SERVER set by the caller):
#   speakers  null sink, the default sink (what the computer plays; read back from speakers.monitor)
#   micfeed   null sink fed by the tests (paplay -d micfeed f.wav)
#   virtmic   remap of micfeed.monitor, the default source: a clocked virtual microphone
TEST_MODULES=(
  "module-null-sink sink_name=speakers rate=48000 channels=2 sink_properties=device.description=Virtual_Speakers"
  "module-null-sink sink_name=micfeed rate=48000 channels=1 sink_properties=device.description=Mic_Feed"
  "module-remap-source source_name=virtmic master=micfeed.monitor channels=1 source_properties=device.description=Virtual_Microphone"
)

# A failed module does not stop a server: check that every device is there.
check_test_sources() {
  local name
  for name in virtmic micfeed.monitor speakers.monitor; do
    pactl list short sources | cut -f2 | grep -qx "$name" || { echo "$(basename "$0"): source $name missing" >&2; return 1; }
  done
}

# Waits until each monitor and the microphone really deliver, so that the first test does not pay for
# a server's start-up.
warm_up_sources() {
  local m
  for m in speakers.monitor micfeed.monitor virtmic; do
    timeout 5 parec -d "$m" --latency-msec=20 --raw --format=s16le --rate=16000 --channels=1 2>/dev/null \
      | head -c 640 >/dev/null || true
  done
}

# Loads the test devices into PipeWire's pulse server and makes them the defaults, which are
# WirePlumber's to keep: until it has joined, setting one answers "Not supported".
load_pipewire_devices() {
  local module
  for module in "${TEST_MODULES[@]}"; do
    # shellcheck disable=SC2086  # one word per argument
    pactl load-module $module >/dev/null
  done
  check_test_sources || return 1
  wait_for pipewire_defaults_set
}
pipewire_defaults_set() {
  pactl set-default-sink speakers && pactl set-default-source virtmic &&
    pactl info | grep -qx 'Default Sink: speakers' && pactl info | grep -qx 'Default Source: virtmic'
}
