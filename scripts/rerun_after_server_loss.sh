#!/usr/bin/env bash
# Runs one test whose microphone is scripted to the sample against the private PipeWire server.
# PipeWire runs its graph in periods; when a busy machine keeps its threads from running in time it
# drops periods ("client missed N wakeups", "client too slow!", xruns in its log) and the samples of
# those periods reach no recorder, which moves every later sample and gives another text. Such a run
# says nothing about the service. So when the test fails and the server's log shows a dropped period
# during the run, the log lines are printed and the test runs once more; that run's result counts.
# A run that fails with nothing in the server's log fails as it is.
# Usage: scripts/rerun_after_server_loss.sh COMMAND [ARG...]   (with VOXMERE_PULSE_DIR set)
set -u
dir=${VOXMERE_PULSE_DIR:-}
logs=("$dir/pipewire.log" "$dir/pipewire-pulse.log")
sizes=()
for log in "${logs[@]}"; do sizes+=("$(stat -c %s "$log" 2>/dev/null || echo 0)"); done

"$@"
status=$?
[ "$status" = 0 ] && exit 0
[ -n "$dir" ] || exit "$status"

lost=$(for i in "${!logs[@]}"; do
  [ -f "${logs[$i]}" ] && tail -c +"$((sizes[i] + 1))" "${logs[$i]}"
done | grep -E 'missed [0-9]+ wakeups|too slow|[Xx][Rr]un')
[ -n "$lost" ] || exit "$status"
echo "== the sound server dropped periods while this test ran (its log below), so the scripted samples did"
echo "== not all reach the recording; running the test once more"
printf '%s\n' "$lost" | head -n 20
exec "$@"
