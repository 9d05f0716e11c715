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
echo "  (each: executions over wall time / over the CPU time the process used)"
old_wall=() old_cpu=() new_wall=() new_cpu=()
for round in $(seq "$rounds"); do
    read -r wall cpu < <(exec_rate "$old_target" "$seeds" "$seconds")
    old_wall+=("$wall") old_cpu+=("$cpu")
    read -r wall cpu < <(exec_rate "$new_target" "$seeds" "$seconds")
    new_wall+=("$wall") new_cpu+=("$cpu")
    printf '  round %d: %s %6s/s %6s/CPU s   this tree %6s/s %6s/CPU s   (load %s)\n' "$round" "$base" \
        "${old_wall[-1]}" "${old_cpu[-1]}" "${new_wall[-1]}" "${new_cpu[-1]}" "$(cut -d' ' -f1 /proc/loadavg)"
done
med() { printf '%s\n' "$@" | median; }
ow=$(med "${old_wall[@]}") oc=$(med "${old_cpu[@]}") nw=$(med "${new_wall[@]}") nc=$(med "${new_cpu[@]}")
printf '  median:   %s %6s/s %6s/CPU s   this tree %6s/s %6s/CPU s\n' "$base" "$ow" "$oc" "$nw" "$nc"
echo "  ratio this tree / $base: $(ratio "$nw" "$ow") a second, $(ratio "$nc" "$oc") a CPU second" \
     "  (goal >= 2.00: $(verdict "$(ratio "$nw" "$ow")" '>=' 2))"
