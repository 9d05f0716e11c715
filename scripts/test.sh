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

# A compiler cache (ccache, installed by setup.sh --tests), shared by every
# build below and by every clone on this machine: paths are taken relative to
# the clone (CCACHE_BASEDIR), the working folder is left out of the hash
# (debug line tables of the sanitizer builds would name it), and the test
# programs find the built programs through generated files rather than
# compile definitions (tests/CMakeLists.txt), so a second clone in another
# folder compiles only what differs. Assembly files are never cached: they
# embed resources with .incbin, whose contents the cache cannot see. A miss
# costs time only; CORVANE_NO_CCACHE=1 turns the cache off.
if command -v ccache >/dev/null 2>&1 && [[ -z "${CORVANE_NO_CCACHE:-}" ]]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  ccache --max-size 20G >/dev/null
  ccache --zero-stats >/dev/null
  trap 'echo "== compiler cache:"; ccache --show-stats | grep -E "Hits|Misses|Cache size" || true' EXIT
fi
step cmake --workflow --preset default

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# (less the dashboard's test against its mock agent, which runs no program of
# ours), then the browser session, the shared HTTP server and the agent's
# poller with ThreadSanitizer; a report in any process of a run, children
# included, fails it (CMakePresets.json). Sanitizers slow our programs
# several times over: the tests' limits on how long the agent may take widen
# fivefold there (CORVANE_TEST_TIME_SCALE), and the reliability tests kill
# the installer and the agent 40 times instead of 240
# (CORVANE_RELIABILITY_KILLS) and start 20 concurrent pairs of installers
# instead of 60 (CORVANE_RELIABILITY_PAIRS).
step cmake --workflow --preset asan
step cmake --workflow --preset tsan

# Fuzzing: a short run of every fuzz target (longer: scripts/fuzz.sh [seconds]).
step scripts/fuzz.sh 15
