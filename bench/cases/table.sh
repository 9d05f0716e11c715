# The overview's table with 5,000 devices in headless Chromium
# (bench/table/table_bench.js): the page's own measure of the redraw after
# new data from the agent, against rewriting the texts of the rows the
# table holds in the page. The agent polls the simulated farm of the poll
# benchmark meanwhile.
source "$BENCH_DIR/lib.sh"
source "$BENCH_DIR/lib_farm.sh"

farm_addresses
farm_capture_reply
farm_start
finish() {
    agent_stop
    farm_stop
    cleanup
}
trap finish EXIT

home="$WORK/home"
farm_state "$home"
agent_start "$home"
wait_online "$FARM_DEVICES" 60
node "$BENCH_DIR/table/table_bench.js" --runs "$RUNS" --warmup "$WARMUP" --profile "$WORK/chromium" >"$WORK/table.out"

values() { grep "^$1 " "$WORK/table.out" | cut -d' ' -f2- | tr ' ' '\n'; }
stat() { values "$1" | median; }
worst() { values "$1" | sort -g | tail -n 1; }
echo "table: $(grep '^rows' "$WORK/table.out" | awk '{print $4}') devices, $(grep '^rows' "$WORK/table.out" | awk '{print $2}') rows in the page;" \
     "medians of $RUNS updates after $WARMUP; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-44s %7.2f ms (worst %7.2f)\n' "table update after new data (page's measure)" "$(stat update)" "$(worst update)"
printf '  %-44s %7.2f ms (worst %7.2f)\n' "the same rows' texts written again" "$(stat baseline)" "$(worst baseline)"
echo "  against the trivial rewrite: $(ratio "$(stat update)" "$(stat baseline)")x"
echo "  goal: under 16 ms (one frame): median $(verdict "$(stat update)" '<=' 16), worst $(verdict "$(worst update)" '<=' 16)"
