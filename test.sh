#!/usr/bin/env bash
# Sets up what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/steps.sh

step "Checking the Debian packages"
./scripts/install-deps

jobs=$(nproc)
# shellcheck disable=SC2046
quiet_step "Configuring build/asan (sanitizers, warnings as errors)" \
  cmake -G Ninja -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_WERROR=ON \
  -DQV_PRECOMPILED_HEADERS=ON $(ccache_arguments)
step "Building with $jobs jobs"
cmake --build build/asan -j "$jobs"
step "Running the tests"
ctest --test-dir build/asan --output-on-failure --progress -j "$jobs" --timeout 600
