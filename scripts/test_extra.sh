#!/usr/bin/env bash
# Builds the ThreadSanitizer stress tests in their own build dir and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
STRESSES=(tsan_engine_stress tsan_preview_stress tsan_dictation_stress tsan_vad_stress)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOXMERE_TSAN=ON -DVOXMERE_SANITIZE=OFF \
  -DVOXMERE_BUILD_BENCHMARKS=OFF >/dev/null
ninja -C build-tsan -j4 "${STRESSES[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan/suppressions.txt ${TSAN_OPTIONS:-}"
for stress in "${STRESSES[@]}"; do
  timeout 300 "build-tsan/tests/tsan/$stress"
done
