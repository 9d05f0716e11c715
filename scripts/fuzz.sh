#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (preset "fuzz": clang, folder
# build-fuzz) and runs each for the given seconds (default 60) on a scratch
# copy of its seed corpus in fuzz/corpus/<target>/, which stays untouched.
# Prints the executions per target. Exits non-zero when any target crashes,
# hangs, leaks or breaks one of its invariants; the input that did it is kept
# in build-fuzz/findings/ and can be replayed with
#   build-fuzz/fuzz/<target>_fuzz build-fuzz/findings/<file>
#
#   scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
if [[ ! "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# Scratch space in memory where there is some: the state file target writes
# a file for most inputs.
base="${TMPDIR:-/tmp}"
if [[ -d /dev/shm && -w /dev/shm ]]; then base=/dev/shm; fi
work="$(mktemp -d "$base/corvane-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
findings="$PWD/build-fuzz/findings"
mkdir -p "$findings"

status=0
for target in state_json http_api user_dirs desktop_entry scan_range; do
  corpus="$work/corpus/$target"
  mkdir -p "$corpus" "$work/tmp/$target"
  cp fuzz/corpus/"$target"/* "$corpus"/
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/$target-")
  if [[ -f fuzz/"$target".dict ]]; then options+=(-dict=fuzz/"$target".dict); fi
  log="$work/$target.log"
  result=0
  TMPDIR="$work/tmp/$target" build-fuzz/fuzz/"$target"_fuzz "${options[@]}" "$corpus" >"$log" 2>&1 || result=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if ((result == 0)); then
    printf '%-14s %9s executions in %ss\n' "$target" "${runs:-?}" "$seconds"
  else
    status=1
    printf '%-14s FAILED (exit status %d); the end of its log:\n' "$target" "$result"
    tail -n 40 "$log"
  fi
done
exit "$status"
