#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (preset "fuzz": clang, folder
# build-fuzz) and runs them. Exits non-zero when any target crashes, hangs,
# leaks or breaks one of its invariants; the input that did it is kept in
# build-fuzz/findings/ and can be replayed with
#   build-fuzz/fuzz/<target>_fuzz build-fuzz/findings/<file>
#
#   scripts/fuzz.sh [seconds-per-target]
#       Each target, one process, for the given seconds (default 60) on a
#       scratch copy of its seeds in fuzz/corpus/<target>/, which stay
#       untouched; prints the executions per target. CI runs this.
#
#   scripts/fuzz.sh --runs N | --minutes M [--workers W] [target...]
#       A campaign: each named target (default: all) until N executions or
#       for M minutes, in W worker processes at once (default: one per core)
#       that pool their corpus and executions (libFuzzer's fork mode). The
#       corpus grows in build-fuzz/corpus/<target>/, so a later campaign goes
#       on from there; fuzz/corpus/ stays untouched. Prints executions, time,
#       rate, coverage (cov: edges, ft: features) and corpus size per target.
#       Run it under `nice -n 19` on a shared machine (and see fuzz/README.md
#       on scheduling groups).
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(state_json http_api user_dirs desktop_entry miner_reply scan_range agent_http)

usage() {
  echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2
  echo "       scripts/fuzz.sh --runs N | --minutes M [--workers W] [target...]" >&2
  exit 2
}

is_count() { [[ "$1" =~ ^[1-9][0-9]*$ ]]; }

seconds=60
runs=""
minutes=""
workers="$(nproc)"
targets=()
if (($# == 1)) && is_count "$1"; then
  seconds="$1"
elif (($# > 0)); then
  while (($# > 0)); do
    case "$1" in
      --runs) is_count "${2:-}" || usage; runs="$2"; shift 2 ;;
      --minutes) is_count "${2:-}" || usage; minutes="$2"; shift 2 ;;
      --workers) is_count "${2:-}" || usage; workers="$2"; shift 2 ;;
      -*) usage ;;
      *)
        [[ " ${all_targets[*]} " == *" $1 "* ]] || { echo "unknown target: $1" >&2; usage; }
        targets+=("$1"); shift ;;
    esac
  done
  # Exactly one of the two limits.
  [[ -n "$runs" || -n "$minutes" ]] || usage
  [[ -z "$runs" || -z "$minutes" ]] || usage
fi
if ((${#targets[@]} == 0)); then targets=("${all_targets[@]}"); fi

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

# The last figure after `key` on a line of the log ("" when none).
last_figure() { sed -n "s/.*$1 *\([0-9][0-9]*\).*/\1/p" "$2" | tail -n 1; }

status=0
for target in "${targets[@]}"; do
  mkdir -p "$work/tmp/$target"
  options=(-timeout=10 -print_final_stats=1 -artifact_prefix="$findings/$target-")
  if [[ -f fuzz/"$target".dict ]]; then options+=(-dict=fuzz/"$target".dict); fi
  if [[ -n "$runs$minutes" ]]; then
    corpus="build-fuzz/corpus/$target"
    mkdir -p "$corpus"
    for seed in fuzz/corpus/"$target"/*; do
      [[ -e "$corpus/${seed##*/}" ]] || cp "$seed" "$corpus"/
    done
    options+=(-fork="$workers")
    if [[ -n "$runs" ]]; then options+=(-runs="$runs"); else options+=(-max_total_time=$((minutes * 60))); fi
  else
    corpus="$work/corpus/$target"
    mkdir -p "$corpus"
    cp fuzz/corpus/"$target"/* "$corpus"/
    options+=(-max_total_time="$seconds")
  fi
  log="$work/$target.log"
  result=0
  started=$SECONDS
  TMPDIR="$work/tmp/$target" build-fuzz/fuzz/"$target"_fuzz "${options[@]}" "$corpus" >"$log" 2>&1 || result=$?
  took=$((SECONDS - started))
  if ((result != 0)); then
    status=1
    printf '%-14s FAILED (exit status %d); the end of its log:\n' "$target" "$result"
    tail -n 40 "$log"
  elif [[ -n "$runs$minutes" ]]; then
    # Fork mode reports the pooled figures on its "#<executions>: cov: ..." lines.
    done_runs="$(sed -n 's/^#\([0-9][0-9]*\): cov:.*/\1/p' "$log" | tail -n 1)"
    printf '%-14s %11s executions in %ss (%s/s), cov: %s ft: %s, corpus %s inputs\n' "$target" \
      "${done_runs:-?}" "$took" "$(( ${done_runs:-0} / (took > 0 ? took : 1) ))" \
      "$(last_figure 'cov:' "$log")" "$(last_figure 'ft:' "$log")" "$(last_figure 'corp:' "$log")"
  else
    done_runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    printf '%-14s %9s executions in %ss\n' "$target" "${done_runs:-?}" "$seconds"
  fi
done
exit "$status"
