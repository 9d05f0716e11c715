# Start-up: from the agent's exec to its first answer on 127.0.0.1:8844 and
# to the first /api/status that counts the 5,000 listed devices
# (tools/first_answer.c), with the simulated farm answering; against the
# same agent with an empty list. Medians of the timed runs, by turns.
source "$BENCH_DIR/lib.sh"
source "$BENCH_DIR/lib_farm.sh"

farm_addresses
farm_capture_reply
farm_start
finish() {
    farm_stop
    cleanup
}
trap finish EXIT

farm_home="$WORK/farm-home" empty_home="$WORK/empty-home"
farm_state "$farm_home"
farm_state "$empty_home" 0

# run HOME EXPECT OUT: one start, its line appended to OUT.
run() { bench_env "$1" "$BENCH_TOOLS/first_answer" "$2" "$AGENT" --no-browser >>"$3"; }
for _ in $(seq "$WARMUP"); do
    run "$farm_home" "\"devices\":$FARM_DEVICES" /dev/null
    run "$empty_home" '"devices":0' /dev/null
done
for _ in $(seq "$RUNS"); do
    run "$farm_home" "\"devices\":$FARM_DEVICES" "$WORK/farm.runs"
    run "$empty_home" '"devices":0' "$WORK/empty.runs"
done

ms() { cut -d' ' -f"$2" "$WORK/$1.runs" | median | awk '{printf "%.1f", $1 / 1000}'; }
worst() { cut -d' ' -f"$2" "$WORK/$1.runs" | sort -g | tail -n 1 | awk '{printf "%.1f", $1 / 1000}'; }
echo "startup: medians of $RUNS runs after $WARMUP warm-up runs; load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-28s first answer %7s ms (worst %7s), listing the devices %7s ms (worst %7s)\n' \
    "empty list" "$(ms empty 1)" "$(worst empty 1)" "$(ms empty 2)" "$(worst empty 2)"
printf '  %-28s first answer %7s ms (worst %7s), listing the devices %7s ms (worst %7s)\n' \
    "$FARM_DEVICES devices" "$(ms farm 1)" "$(worst farm 1)" "$(ms farm 2)" "$(worst farm 2)"
echo "  $FARM_DEVICES devices against the empty list: $(ratio "$(ms farm 2)" "$(ms empty 2)")x"
echo "  goal: under 100 ms to an answer listing the devices: $(verdict "$(ms farm 2)" '<=' 100)"
