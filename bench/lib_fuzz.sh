# Helpers of the fuzz benchmark (sourced): building a libFuzzer target of a
# source tree and measuring its rate. Needs clang (the "fuzz" preset).
set -euo pipefail

WORK="$(mktemp -d /tmp/corvane-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
trap 'exit 143' TERM INT HUP

median() { sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }
verdict() {  # verdict VALUE OP GOAL
    if awk -v v="$1" -v g="$3" -v op="$2" 'BEGIN {exit !((op=="<=") ? v<=g : v>=g)}'; then
        echo "met"
    else
        echo "NOT met"
    fi
}

# export_commit COMMIT: the tree of COMMIT in $BENCH_BUILD/fuzz-base/<commit>
# (kept between runs), with the page's vendored files of this tree, which the
# configuration checks for. Prints its path.
export_commit() {
    local commit dir
    commit="$(git -C "$ROOT" rev-parse --short "$1")"
    dir="$BENCH_BUILD/fuzz-base/$commit"
    if [[ ! -f "$dir/CMakeLists.txt" ]]; then
        mkdir -p "$dir"
        git -C "$ROOT" archive "$commit" | tar -x -C "$dir"
    fi
    if [[ ! -d "$dir/resources/dashboard/vendor/node_modules" ]]; then
        cp -r "$ROOT/resources/dashboard/vendor/node_modules" "$dir/resources/dashboard/vendor/"
    fi
    echo "$dir"
}

# build_fuzz_target TREE TARGET: builds TARGET with the tree's "fuzz" preset
# (in TREE/build-fuzz); prints the executable's path.
build_fuzz_target() {
    local tree="$1" target="$2"
    (cd "$tree" && cmake --preset fuzz >/dev/null && cmake --build build-fuzz --target "$target" >/dev/null) >&2
    echo "$tree/build-fuzz/fuzz/$target"
}

# exec_rate TARGET SEEDS SECONDS: "<per second> <per CPU second>": the
# executions of one process of TARGET fuzzing a scratch copy of SEEDS for
# SECONDS (random seed 1, the target's dictionary when fuzz/ has one), over
# the wall time and over the CPU time it used. The second moves far less
# with the machine's load.
exec_rate() {
    local target="$1" seeds="$2" seconds="$3" corpus log
    corpus="$(mktemp -d "$WORK/corpus.XXXXXX")"
    log="$corpus.log"
    cp "$seeds"/* "$corpus/"
    local options=(-seed=1 -max_total_time="$seconds" -timeout=10 -print_final_stats=1
                   -artifact_prefix="$WORK/")
    local dict="$ROOT/fuzz/$(basename "$target" _fuzz).dict"
    [[ -f "$dict" ]] && options+=(-dict="$dict")
    local started=$EPOCHREALTIME
    /usr/bin/time -f 'cpu %U %S' -o "$log.time" "$target" "${options[@]}" "$corpus" >"$log" 2>&1 ||
        { tail -n 30 "$log" >&2; return 1; }
    local ended=$EPOCHREALTIME runs cpu
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    cpu="$(awk '$1 == "cpu" {print $2 + $3}' "$log.time")"
    [[ -n "$runs" && -n "$cpu" ]] || { tail -n 30 "$log" >&2; return 1; }
    awk -v r="$runs" -v a="$started" -v b="$ended" -v c="$cpu" 'BEGIN {printf "%.0f %.0f\n", r/(b-a), r/c}'
}
