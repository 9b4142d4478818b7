#!/usr/bin/env bash
# Builds the service (build/voxmere) and the benchmarks, optimised and without sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOXMERE_BUILD_TESTS=OFF -DVOXMERE_BUILD_BENCHMARKS=ON >/dev/null
ninja -C build
