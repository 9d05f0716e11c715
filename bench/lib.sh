# Helpers shared by the benchmark cases (sourced, never run).
set -euo pipefail

INSTALLER="$BENCH_BUILD/corvane-installer"
PAYLOAD="$BENCH_BUILD/corvane-monitor"  # the agent the installer carries
RUNS="${BENCH_RUNS:-30}"                # timed runs per figure (at least 10)
WARMUP="${BENCH_WARMUP:-3}"
(( RUNS >= 10 )) || { echo "BENCH_RUNS must be at least 10" >&2; exit 2; }

WORK="$(mktemp -d /tmp/corvane-bench.XXXXXX)"
BIN="$WORK/bin"   # the only folder on the PATH of the programs measured
mkdir -p "$BIN" "$WORK/tmp"

source "$BENCH_DIR/lib_agents.sh"

cleanup() {
    kill_agents_under "$WORK"
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP  # so that the clean-up runs on these too

# The environment of a measured program: a temporary HOME, the bench bin
# folder alone on PATH, nothing of the caller's desktop.
bench_env() {
    local home="$1"
    shift
    env -i HOME="$home" PATH="$BIN" TMPDIR="$WORK/tmp" LANG=C.UTF-8 "$@"
}

median() { sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

# reset_script NAME HOME [EXTRA]: writes a script that resets HOME to an empty folder, after stopping what an
# earlier run left running, and then runs EXTRA (shell text); measure runs it
# before every run.
reset_script() {
    local name="$1" home="$2" extra="${3:-}"
    local script="$WORK/reset-$name.sh"
    cat >"$script" <<SCRIPT
#!/bin/bash
set -e
export PATH=/usr/bin:/bin
source "$BENCH_DIR/lib_agents.sh"
kill_agents_under "$home"
rm -rf "$home"
mkdir -p "$home"
$extra
SCRIPT
    chmod +x "$script"
    echo "$script"
}

# measure_medians NAME HOME PREPARE COMMAND...: runs COMMAND in the bench
# environment with HOME, each run after the script PREPARE, and sets WALL and
# CPU to the medians (ms) of the timed runs (see tools/measure.c).
measure_medians() {
    local name="$1" home="$2" prepare="$3"
    shift 3
    local out="$WORK/$name.runs"
    bench_env "$home" "$BENCH_TOOLS/measure" "$RUNS" "$WARMUP" "$prepare" "$@" >"$out"
    WALL=$(cut -d' ' -f1 "$out" | median)
    CPU=$(cut -d' ' -f2 "$out" | median)
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }

verdict() {  # verdict VALUE OP GOAL
    if awk -v v="$1" -v g="$3" -v op="$2" 'BEGIN {exit !((op=="<=") ? v<=g : v>=g)}'; then
        echo "met"
    else
        echo "NOT met"
    fi
}
