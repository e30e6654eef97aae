#!/usr/bin/env bash
# Sets up what is missing, builds the program optimised, and starts it with the
# arguments given here.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/steps.sh

# Set-up and build report on standard error, so that standard output carries only
# what the program writes (the line-request mode's answers).
exec 3>&1 1>&2

step "Checking the Debian packages"
./scripts/install-deps

# shellcheck disable=SC2046
quiet_step "Configuring build/release (optimised)" \
  cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF \
  $(ccache_arguments)
step "Building qel-vask"
cmake --build build/release --target qel-vask -j "$(nproc)"
step "Starting build/release/src/qel-vask $*"
exec ./build/release/src/qel-vask "$@" 1>&3 3>&-
