#!/usr/bin/env bash
# Builds the test suite with AddressSanitizer and UndefinedBehaviorSanitizer and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f third_party/onnxruntime/lib/libonnxruntime.so.1 ] || scripts/setup.sh --no-build
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOXMERE_SANITIZE=ON -DVOXMERE_BUILD_BENCHMARKS=OFF -DVOXMERE_TEST_SETTINGS=ON >/dev/null
ninja -C build-test
# LeakSanitizer is on; only ONNX Runtime's own allocations are suppressed.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$(pwd)/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test --output-on-failure -j"$(nproc)" --timeout 600
if [ -x scripts/test_extra.sh ]; then scripts/test_extra.sh; fi
# Bounded fuzzing of the readers of hostile input (about two minutes in all).
scripts/fuzz.sh 30
