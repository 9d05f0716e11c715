# The first poll cycle after a restart of a large farm with a day of history
# (bench/history/past_bench.cpp): the recording thread's time for every
# device's first readings, which ask for its past hashrate, when the past is
# read and restored on that thread by the store's whole-points query (as
# before) against only asked for and read beside it; and when every past was
# restored.
source "$BENCH_DIR/lib.sh"

DEVICES="${BENCH_RESTART_DEVICES:-20000}"
HOURS=25
out="$WORK/restart.out"
"$BENCH_BUILD/bench/past_bench" "$WORK" "$DEVICES" "$HOURS" >"$out"

get() { awk -v k="$1" '$1 == k {print $2}' "$out"; }
echo "restart: $DEVICES devices, $HOURS hours of minute rows each ($(get fill_ms) ms to fill)"
for which in day quarter; do
    case "$which" in
        day) echo "firmwares without a stated hashrate: a day of minutes each" ;;
        quarter) echo "firmwares stating their hashrate: the last quarter hour (an hour before)" ;;
    esac
    for way in full inline beside; do
        printf '  %-7s first readings %9.1f ms wall %9.1f ms cpu, slowest record %8.2f ms; all restored at %9.1f ms\n' \
            "$way" "$(get "${way}_${which}_wall")" "$(get "${way}_${which}_cpu")" \
            "$(get "${way}_${which}_slowest")" "$(get "${way}_${which}_restored")"
    done
    echo "  recording thread, full / beside: wall $(ratio "$(get "full_${which}_wall")" "$(get "beside_${which}_wall")")x," \
         "cpu $(ratio "$(get "full_${which}_cpu")" "$(get "beside_${which}_cpu")")x;" \
         "read alone, full / inline: cpu $(ratio "$(get "full_${which}_cpu")" "$(get "inline_${which}_cpu")")x"
    echo "  goal: no device late by more than 1 s: slowest record $(verdict "$(get "beside_${which}_slowest")" '<=' 1000)," \
         "whole cycle of first readings $(verdict "$(get "beside_${which}_wall")" '<=' 1000)"
done
