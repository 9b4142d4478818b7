#!/usr/bin/env bash
# Builds the test suite with AddressSanitizer and UndefinedBehaviorSanitizer and runs it. Prints how long
# each stage took and, after the tests, the ten slowest of them (also when a stage fails).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f third_party/onnxruntime/lib/libonnxruntime.so.1 ] || scripts/setup.sh --no-build

stage_names=()
stage_seconds=()
stage_name=""
stage_start=0
begin_stage() {
  stage_name="$1"
  stage_start=$(date +%s)
  echo "== $stage_name"
}
end_stage() {
  stage_names+=("$stage_name")
  stage_seconds+=("$(($(date +%s) - stage_start))")
  stage_name=""
}
# The ten slowest tests of the last run, from ctest's JUnit report.
slowest_tests() {
  local report=build-test/ctest-junit.xml
  [ -f "$report" ] || return 0
  echo "== slowest tests (seconds)"
  python3 - "$report" <<'EOF' || true
import sys
import xml.etree.ElementTree as ET
cases = [(float(c.get("time", "0")), c.get("name", "?"), c.get("status", "")) for c in ET.parse(sys.argv[1]).iter("testcase")]
for t, name, status in sorted(cases, reverse=True)[:10]:
    print(f"{t:9.1f}  {name}" + ("" if status in ("run", "") else f"  ({status})"))
EOF
}
summary() {
  local rc=$?
  stop_side_builds
  [ -n "$stage_name" ] && end_stage
  [ "$tests_ran" = 1 ] && slowest_tests
  echo "== stage times"
  local total=0
  for i in "${!stage_names[@]}"; do
    printf '%6ds  %s\n' "${stage_seconds[$i]}" "${stage_names[$i]}"
    total=$((total + stage_seconds[i]))
  done
  printf '%6ds  all (%s)\n' "$total" "$([ "$rc" = 0 ] && echo passed || echo "failed: exit $rc")"
}
# The thread-sanitizer stresses and the fuzzers are built beside the tests, at the lowest priority:
# most tests wait for audio played in real time, and these builds take the cores they leave idle.
side_pid=""
side_log=build-test/side-builds.log
start_side_builds() {
  setsid bash -c 'nice -n 19 scripts/test_extra.sh --build-only && nice -n 19 scripts/fuzz.sh --build-only' \
    >"$side_log" 2>&1 </dev/null &
  side_pid=$!
}
# Waits for them; their output only when they failed.
wait_side_builds() {
  local pid=$side_pid
  side_pid=""
  wait "$pid" || { cat "$side_log"; echo "the thread-sanitizer or fuzzing build failed"; return 1; }
}
stop_side_builds() {
  [ -n "$side_pid" ] || return 0
  kill -- "-$side_pid" 2>/dev/null || true
  wait "$side_pid" 2>/dev/null || true
  side_pid=""
}
tests_ran=0
trap summary EXIT

begin_stage "build"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOXMERE_SANITIZE=ON -DVOXMERE_BUILD_BENCHMARKS=OFF -DVOXMERE_TEST_SETTINGS=ON >/dev/null
ninja -C build-test
end_stage

begin_stage "tests"
# LeakSanitizer is on; only ONNX Runtime's own allocations are suppressed.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$(pwd)/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
rm -f build-test/ctest-junit.xml
tests_ran=1
start_side_builds
# Two slots above the cores: each sound server's tests run one at a time and mostly wait for audio
# played in real time, so the compute-bound tests still get every core.
ctest --test-dir build-test --output-on-failure -j"$(($(nproc) + 2))" --timeout 900 --output-junit ctest-junit.xml
end_stage

begin_stage "the rest of the ThreadSanitizer and fuzzing builds"
wait_side_builds
end_stage

begin_stage "ThreadSanitizer stresses"
scripts/test_extra.sh
end_stage

# Bounded fuzzing of the readers of hostile input (about two minutes in all).
begin_stage "fuzzing"
scripts/fuzz.sh 30
end_stage
