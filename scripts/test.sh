#!/usr/bin/env bash
# Sets up a Debian 12 machine for testing, builds everything and runs every
# test (unit, process-level and the real-browser test).
set -euo pipefail
cd "$(dirname "$0")/.."

# Runs one step and says how long it took, so that a slow step shows in the log.
step() {
  local started=$SECONDS
  "$@"
  echo "== $* took $((SECONDS - started)) s (total $SECONDS s)"
}

step scripts/setup.sh --tests
step cmake --workflow --preset default

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer,
# but for the real agent's process-level tests, whose stop and rhythm
# limits are timed; then the browser session, the shared HTTP server and the
# agent's poller with ThreadSanitizer; a report in any process of a run,
# children included, fails it (CMakePresets.json). There the crash-consistency tests kill the installer
# and the agent 40 times instead of 240 (CORVANE_RELIABILITY_KILLS): 240 take
# over ten minutes under ASan.
step cmake --workflow --preset asan
step cmake --workflow --preset tsan

# Fuzzing: a short run of every fuzz target (longer: scripts/fuzz.sh [seconds]).
step scripts/fuzz.sh 15
