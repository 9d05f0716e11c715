# The overview with 5,000 devices in headless Chromium (bench/live/live_bench.js):
# Chromium's CPU over 60 s of live updates with nothing changing and with 1 %
# of the devices changing per poll, against the same browser on a blank page
# in the same run; and the overview's first contentful paint against the
# same page without its data. The agent polls the simulated farm of the poll
# benchmark meanwhile; farm_sim varies 1 % of its replies every 10 s while
# the bench's file exists.
source "$BENCH_DIR/lib.sh"
source "$BENCH_DIR/lib_farm.sh"

SECONDS_MEASURED="${BENCH_LIVE_SECONDS:-60}"
PAINTS="${BENCH_LIVE_PAINTS:-10}"
VARY_FILE="$WORK/farm.vary"

farm_addresses
farm_capture_reply
export FARM_SIM_VARY="1/10000/$VARY_FILE"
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
node "$BENCH_DIR/live/live_bench.js" --seconds "$SECONDS_MEASURED" --paints "$PAINTS" --vary-file "$VARY_FILE" \
    --profile "$WORK/chromium" >"$WORK/live.out"

cpu_line() { grep "^cpu $1 " "$WORK/live.out"; }
percent() {  # percent NAME: Chromium's CPU in window NAME, % of one core
    awk '{printf "%.2f", 100 * $3 / $4}' <<<"$(cpu_line "$1")"
}
above() { awk -v a="$(percent "$1")" -v b="$(percent blank)" 'BEGIN {printf "%.2f", a - b}'; }
requests() { awk '{print $5 " requests of the list, " $6 " answered 304"}' <<<"$(cpu_line "$1")"; }
paints() { grep "^$1 " "$WORK/live.out" | cut -d' ' -f"$2" | median; }

echo "live: $FARM_DEVICES devices, ${SECONDS_MEASURED} s a window; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-52s %6.2f %% of a core\n' "Chromium on a blank page (baseline)" "$(percent blank)"
printf '  %-52s %6.2f %% of a core (%s)\n' "overview, nothing changing" "$(percent quiet)" "$(requests quiet)"
printf '  %-52s %6.2f %% of a core (%s)\n' "overview, 1 % of the devices changing per poll" "$(percent changing)" "$(requests changing)"
echo "  above the blank page: $(above quiet) % / $(above changing) %"
echo "  goal: <= 2 % nothing changing: $(verdict "$(above quiet)" '<=' 2); <= 10 % with 1 % changing: $(verdict "$(above changing)" '<=' 10)"
printf '  %-52s %7.1f ms (first rows drawn at %.1f ms)\n' "first contentful paint, median of $PAINTS" "$(paints paint 2)" "$(paints paint 3)"
printf '  %-52s %7.1f ms\n' "the same page with its API refused (baseline)" "$(paints paint-bare 2)"
echo "  goal: first contentful paint <= 500 ms: $(verdict "$(paints paint 2)" '<=' 500)"
