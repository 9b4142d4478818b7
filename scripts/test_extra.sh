#!/usr/bin/env bash
# Builds the ThreadSanitizer stress tests in their own build dir and runs them; with --build-only,
# only builds them.
set -euo pipefail
cd "$(dirname "$0")/.."
STRESSES=(tsan_engine_stress tsan_preview_stress tsan_dictation_stress tsan_vad_stress)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOXMERE_TSAN=ON -DVOXMERE_SANITIZE=OFF \
  -DVOXMERE_BUILD_BENCHMARKS=OFF >/dev/null
ninja -C build-tsan -j4 "${STRESSES[@]}"
[ "${1:-}" = --build-only ] && exit 0
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan/suppressions.txt ${TSAN_OPTIONS:-}"
# Each stress ends itself when it stops making progress (no step for 120 s), however slow the machine.
# The outer limit only catches a stress whose own watchdog cannot run.
for stress in "${STRESSES[@]}"; do
  start=$(date +%s)
  rc=0
  timeout 3600 "build-tsan/tests/tsan/$stress" || rc=$?
  [ "$rc" = 124 ] && echo "$stress: still running after 3600 s, its watchdog silent (killed)" >&2
  [ "$rc" = 0 ] || exit "$rc"
  echo "$stress: passed in $(($(date +%s) - start)) s"
done
