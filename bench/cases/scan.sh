# Discovery: the agent's scanner (bench/scan/scan_bench.cpp) on a /22 and a
# /16 of loopback addresses inside this namespace, 60 simulated miners in
# the /22 and nothing else listening. Stage 1 (identification answering "no
# miner" at once) against tools/connect_loop.c, a bare epoll connect loop with
# the same concurrency and time-out, run by turns in the same run; then the
# whole scan of the /22, identification as the agent does it. Last, the whole
# scan of a /24 holding 12 miners and 3 listeners that accept and never
# answer, against the bare loop over the same /24 and, in a few runs, the
# same scan identified through the poller's per-exchange time-outs (before
# identification had a deadline of its own).
source "$BENCH_DIR/lib.sh"

SIM="$(head -n 1 "$BENCH_TOOLS/minersim-path")"
PROFILES="$ROOT/tests/fixtures/miners"
CONCURRENCY=1024  # the scanner's own (ScannerOptions::maxConnecting)
TIMEOUT_MS=500    # ScannerOptions::connectTimeout
WIDE_RUNS=$(( RUNS < 10 ? RUNS : 10 ))  # a /16 run takes seconds
POLLER_RUNS=3  # a run takes the poller's 8 s exchange time-out
DEADLINE_MS=3000  # ScannerOptions::identifyDeadline

# 60 miners scattered over 127.10.0.0/22 (every 17th address from .0.3),
# taking six profiles of two families in turn.
profiles=(small/sim-antminer small/sim-whatsminer antminer-s19-bmminer antminer-s19-vnish antminer-s17-hiveon antminer-luxos)
{
    printf '{"control": "%s", "miners": [' "$WORK/sim.sock"
    for i in $(seq 0 59); do
        offset=$(( 3 + i * 17 ))
        (( i > 0 )) && printf ','
        printf '\n{"address": "127.10.%d.%d", "profile": "%s/%s.json"}' $(( offset / 256 )) $(( offset % 256 )) \
            "$PROFILES" "${profiles[i % 6]}"
    done
    # 127.11.0.0/24: 12 miners (every 20th address from .10) and 3 silent
    # listeners (.15, .115, .215).
    for i in $(seq 0 11); do
        printf ',\n{"address": "127.11.0.%d", "profile": "%s/%s.json"}' $(( 10 + i * 20 )) "$PROFILES" "${profiles[i % 6]}"
    done
    for last in 15 115 215; do
        printf ',\n{"address": "127.11.0.%d", "profile": "%s/small/sim-antminer.json", "behaviour": "silent"}' \
            "$last" "$PROFILES"
    done
    printf ']}\n'
} >"$WORK/sim.json"

"$SIM" --config "$WORK/sim.json" >"$WORK/sim.out" 2>"$WORK/sim.err" &
sim=$!
stop_sim() {
    kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null || true
    cleanup
}
trap stop_sim EXIT
for _ in $(seq 500); do grep -q '^ready' "$WORK/sim.out" && break; sleep 0.01; done
grep -q '^ready' "$WORK/sim.out" || { echo "the simulator did not start: $(cat "$WORK/sim.err")" >&2; exit 1; }

med() { cut -d' ' -f"${2:-1}" "$WORK/$1" | median; }  # med FILE [FIELD]: wall ms, or field 2: CPU ms
field() { tail -n 1 "$WORK/$1" | cut -d' ' -f"$2"; }

# By turns, so that both see the same load.
for _ in $(seq "$WARMUP"); do
    "$BENCH_TOOLS/connect_loop" 127.10.0.1 127.10.3.254 4028 $CONCURRENCY $TIMEOUT_MS >/dev/null
    "$BENCH_TOOLS/scan_bench" probe 127.10.0.0/22 >/dev/null
done
for _ in $(seq "$RUNS"); do
    "$BENCH_TOOLS/connect_loop" 127.10.0.1 127.10.3.254 4028 $CONCURRENCY $TIMEOUT_MS >>"$WORK/loop22"
    "$BENCH_TOOLS/scan_bench" probe 127.10.0.0/22 >>"$WORK/probe22"
    "$BENCH_TOOLS/scan_bench" full 127.10.0.0/22 >>"$WORK/full22"
done
for _ in $(seq "$WIDE_RUNS"); do
    "$BENCH_TOOLS/connect_loop" 127.10.0.1 127.10.255.254 4028 $CONCURRENCY $TIMEOUT_MS >>"$WORK/loop16"
    "$BENCH_TOOLS/scan_bench" probe 127.10.0.0/16 >>"$WORK/probe16"
done
# The scan ends with the silent listeners' deadline; both scans find the same.
for _ in $(seq "$RUNS"); do
    "$BENCH_TOOLS/connect_loop" 127.11.0.1 127.11.0.254 4028 $CONCURRENCY $TIMEOUT_MS >>"$WORK/loop24"
    "$BENCH_TOOLS/scan_bench" full 127.11.0.0/24 >>"$WORK/full24"
done
for _ in $(seq "$POLLER_RUNS"); do
    "$BENCH_TOOLS/scan_bench" poller 127.11.0.0/24 >>"$WORK/poller24"
done

row() {  # row LABEL FILE: medians and the last run's counts
    printf '  %-26s %9.1f ms wall %8.1f ms CPU   probed %s, accepted %s%s\n' "$1" "$(med "$2")" "$(med "$2" 2)" \
        "$(field "$2" 3)" "$(field "$2" 4)" "$( [[ "$2" == full* || "$2" == poller* ]] && echo ", found $(field "$2" 5)")"
}
below() { awk -v v="$1" -v g="$2" 'BEGIN {exit !(v < g)}' && echo "met" || echo "NOT met"; }
echo "scan: medians of $RUNS runs (/22) and $WIDE_RUNS runs (/16) after $WARMUP warm-up runs;" \
     "$CONCURRENCY connects at once, ${TIMEOUT_MS} ms time-out"
row "/22 bare connect loop" loop22
row "/22 scanner, stage 1" probe22
row "/22 scanner, whole scan" full22
row "/16 bare connect loop" loop16
row "/16 scanner, stage 1" probe16
wall22=$(ratio "$(med probe22)" "$(med loop22)") wall16=$(ratio "$(med probe16)" "$(med loop16)")
echo "  stage 1 against the bare loop: /22 ${wall22}x wall, $(ratio "$(med probe22 2)" "$(med loop22 2)")x CPU;" \
     "/16 ${wall16}x wall, $(ratio "$(med probe16 2)" "$(med loop16 2)")x CPU"
echo "  goal: within 1.5x of the bare loop: /22 $(verdict "$wall22" '<=' 1.5), /16 $(verdict "$wall16" '<=' 1.5);" \
     "whole /22 under 3 s: $(verdict "$(med full22)" '<=' 3000); all 60 found: $(verdict "$(field full22 5)" '>=' 60)"
echo "scan of a /24 with 12 miners and 3 silent listeners: medians of $RUNS runs (the poller's: $POLLER_RUNS)"
row "/24 bare connect loop" loop24
row "/24 scanner, whole scan" full24
row "/24 through the poller" poller24
whole24=$(med full24)
echo "  whole scan ${whole24} ms against ${DEADLINE_MS} ms of identification deadline (what a silent listener costs)" \
     "and $(med loop24) ms of bare connect loop; the poller's per-exchange time-outs took $(med poller24) ms"
slowest24=$(cut -d' ' -f1 "$WORK/full24" | sort -g | tail -n 1)
found24=$( [[ "$(field full24 5)" == 12 && "$(field full24 4)" == 15 ]] && echo met || echo "NOT met")
echo "  goal: whole /24 under 4 s: $(below "$whole24" 4000) (slowest run $slowest24 ms);" \
     "found the 12 miners of the 15 listeners: $found24"
