# The miner_reply fuzz target's executions a second against the same target
# built from an earlier commit (BENCH_FUZZ_BASE, by default the last one
# whose decoders built nlohmann trees), in the same run, on the same seeds,
# with the same dictionary and random seed. The two alternate for
# BENCH_FUZZ_ROUNDS rounds (default 3) of BENCH_FUZZ_SECONDS each (default
# 30), one process each, so that a load that comes and goes falls on both;
# the figure is each target's median round.
set -euo pipefail
source "$BENCH_DIR/lib_fuzz.sh"

base="${BENCH_FUZZ_BASE:-874cb6b}"
rounds="${BENCH_FUZZ_ROUNDS:-3}"
seconds="${BENCH_FUZZ_SECONDS:-30}"
seeds="${BENCH_FUZZ_CORPUS:-$ROOT/fuzz/corpus/miner_reply}"

new_target="$(build_fuzz_target "$ROOT" miner_reply_fuzz)"
base_tree="$(export_commit "$base")"
old_target="$(build_fuzz_target "$base_tree" miner_reply_fuzz)"

echo "fuzz: miner_reply executions a second, this tree vs. $base ($rounds rounds of ${seconds} s, seeds: $seeds)"
old_rates=()
new_rates=()
for round in $(seq "$rounds"); do
    old_rates+=("$(exec_rate "$old_target" "$seeds" "$seconds")")
    new_rates+=("$(exec_rate "$new_target" "$seeds" "$seconds")")
    printf '  round %d: %s %8s/s   this tree %8s/s\n' "$round" "$base" "${old_rates[-1]}" "${new_rates[-1]}"
done
old=$(printf '%s\n' "${old_rates[@]}" | median)
new=$(printf '%s\n' "${new_rates[@]}" | median)
printf '  median:   %s %8s/s   this tree %8s/s\n' "$base" "$old" "$new"
echo "  ratio this tree / $base: $(ratio "$new" "$old")   (goal >= 2.00: $(verdict "$(ratio "$new" "$old")" '>=' 2))"
