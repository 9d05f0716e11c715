# GET /api/devices with the 5,000 devices of the poll benchmark online and
# polled: tools/http_load.c with 20 keep-alive connections against the
# agent, and against bench/api/const_server.cpp, the agent's own HTTP server
# (same options, same guard) answering a body captured from the agent, by
# turns.
source "$BENCH_DIR/lib.sh"
source "$BENCH_DIR/lib_farm.sh"

CONNECTIONS=20
SECONDS_EACH="${BENCH_API_SECONDS:-10}"
TURNS=2
CONST_PORT=8845

farm_addresses
farm_capture_reply
farm_start
CONST_PID=""
finish() {
    [[ -n "$CONST_PID" ]] && kill "$CONST_PID" 2>/dev/null && wait "$CONST_PID" 2>/dev/null
    agent_stop
    farm_stop
    cleanup
}
trap finish EXIT

home="$WORK/home"
farm_state "$home"
agent_start "$home"
wait_online "$FARM_DEVICES" 60
"$BENCH_TOOLS/http_load" 8844 /api/devices 1 0 1 "$WORK/devices.json" >/dev/null
"$BENCH_TOOLS/api_const_server" "$WORK/devices.json" "$CONST_PORT" >"$WORK/const.out" 2>&1 &
CONST_PID=$!
for _ in $(seq 500); do grep -q '^ready' "$WORK/const.out" && break; sleep 0.01; done

for turn in $(seq "$TURNS"); do
    "$BENCH_TOOLS/http_load" 8844 /api/devices "$CONNECTIONS" 2 "$SECONDS_EACH" >>"$WORK/agent.runs"
    "$BENCH_TOOLS/http_load" "$CONST_PORT" /api/devices "$CONNECTIONS" 2 "$SECONDS_EACH" >>"$WORK/const.runs"
done

col() { awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' "$WORK/$1.runs"; }
line() {  # line LABEL RUNS: one line per turn
    local i
    for i in $(seq "$TURNS"); do
        printf '  %-34s p50 %8s ms  p99 %8s ms  max %8s ms  %7s req/s  %s failed\n' "$1" \
            "$(col "$2" p50_ms | sed -n "${i}p")" "$(col "$2" p99_ms | sed -n "${i}p")" \
            "$(col "$2" max_ms | sed -n "${i}p")" "$(col "$2" per_s | sed -n "${i}p")" "$(col "$2" failed | sed -n "${i}p")"
    done
}
agent_p99=$(col agent p99_ms | median) const_p99=$(col const p99_ms | median)
echo "api: GET /api/devices, $FARM_DEVICES devices online, $CONNECTIONS keep-alive connections, $TURNS turns of" \
     "${SECONDS_EACH} s each after 2 s; body $(col agent bytes | tail -n 1) bytes; load: $(cut -d' ' -f1-3 /proc/loadavg)"
line "agent" agent
line "same server, constant body" const
r=$(ratio "$agent_p99" "$const_p99")
echo "  p99 against the constant body (medians of the turns): $agent_p99 / $const_p99 ms = ${r}x"
echo "  goal: p99 within 2x of the constant body: $(verdict "$r" '<=' 2)"
