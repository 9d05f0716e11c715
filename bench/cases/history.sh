# The history store of a 5,000-device farm (bench/history/history_bench.cpp):
# one minute's flush against the same rows inserted by a plain prepared
# statement, and 30-day queries against one bare SELECT of the same rows, on a
# file filled with 30 days of rows.
source "$BENCH_DIR/lib.sh"

DEVICES="${BENCH_HISTORY_DEVICES:-5000}"
DAYS="${BENCH_HISTORY_DAYS:-30}"
out="$WORK/history.out"
"$BENCH_BUILD/bench/history_bench" "$WORK" "$DEVICES" "$DAYS" "$RUNS" "$WARMUP" >"$out"

get() { awk -v k="$1" -v f="${2:-2}" '$1 == k {print $f}' "$out"; }
line() {  # line LABEL NAME: median and maximum wall and CPU times
    printf '  %-40s wall %8.2f ms (max %8.2f)   cpu %8.2f ms (max %8.2f)\n' "$1" \
        "$(get "$2_wall")" "$(get "$2_wall" 3)" "$(get "$2_cpu")" "$(get "$2_cpu" 3)"
}
mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b/1048576}'; }

echo "history: $DEVICES devices, a file of $DAYS days ($(mib "$(get file_bytes)") MiB, filled in $(get fill_ms) ms)"
echo "  medians of $RUNS runs after $WARMUP warm-up runs"
echo "minute: $DEVICES rows, six polls each"
line "plain INSERT into a time-ordered table" plain_insert
line "flush (one transaction)" flush
echo "  record(): $(get record_ns) ns a call; the flush caused $(get flush_written_bytes) bytes of disk writes (median)"
r=$(ratio "$(get flush_wall)" "$(get plain_insert_wall)")
echo "  flush / plain INSERT: wall ${r}x, cpu $(ratio "$(get flush_cpu)" "$(get plain_insert_cpu)")x"
echo "  goal: a minute's writes under 50 ms: median $(verdict "$(get flush_wall)" '<=' 50), worst $(verdict "$(get flush_wall 3)" '<=' 50)"
echo "720 hours, one device ($(get device_points) points, $(get json_bytes) bytes of JSON)"
line "bare SELECT of the same rows" bare_device_select
line "deviceHistory" device_query
line "its JSON" device_json
echo "  deviceHistory / bare SELECT: wall $(ratio "$(get device_query_wall)" "$(get bare_device_select_wall)")x, cpu $(ratio "$(get device_query_cpu)" "$(get bare_device_select_cpu)")x"
echo "  goal: under 20 ms: median $(verdict "$(get device_query_wall)" '<=' 20), worst $(verdict "$(get device_query_wall 3)" '<=' 20)"
echo "720 hours, the farm ($(get farm_points) points)"
line "bare SELECT of the same rows" bare_farm_select
line "farmHistory" farm_query
echo "  farmHistory / bare SELECT: wall $(ratio "$(get farm_query_wall)" "$(get bare_farm_select_wall)")x, cpu $(ratio "$(get farm_query_cpu)" "$(get bare_farm_select_cpu)")x"
echo "  goal: under 20 ms: median $(verdict "$(get farm_query_wall)" '<=' 20), worst $(verdict "$(get farm_query_wall 3)" '<=' 20)"
