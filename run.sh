#!/usr/bin/env bash
# Sets up what is missing, builds the program optimised, and starts it with the
# arguments given here.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps

cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
cmake --build build/release --target qel-vask -j "$(nproc)"
exec ./build/release/src/qel-vask "$@"
