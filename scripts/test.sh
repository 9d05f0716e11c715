#!/usr/bin/env bash
# Sets up a Debian 12 machine for testing, builds everything and runs every
# test (unit, process-level and the real-browser test).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
cmake --workflow --preset default

# Fuzzing: a short run of every fuzz target (longer: scripts/fuzz.sh [seconds]).
scripts/fuzz.sh 15
