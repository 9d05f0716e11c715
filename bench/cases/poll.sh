# Polling a farm: the agent with 5,000 and then 20,000 simulated miners on
# loopback addresses
# (tools/farm_sim.c, one fixed Antminer reply, and its identification reply
# for the first exchange) against tools/poll_client.c, a
# bare epoll client doing the same exchanges on the same schedule, run by
# turns against the same simulator. Each gets a warm-up, then a window of
# whole poll cycles; the figures are CPU time per cycle (from /proc), the
# intervals between two polls of a device as the simulator saw them, and the
# agent's memory. BENCH_POLL_SIZES lists the farm sizes ("5000 20000");
# BENCH_FARM_DEVICES alone measures that one size.
source "$BENCH_DIR/lib.sh"
source "$BENCH_DIR/lib_farm.sh"

INTERVAL_S=10                               # the agent's default poll interval
CYCLES="${BENCH_POLL_CYCLES:-6}"            # measured cycles
WARMUP_S="${BENCH_POLL_WARMUP_SECONDS:-20}"  # the first poll of every device, then a cycle
WINDOW_S=$(( CYCLES * INTERVAL_S ))
MAX_IN_FLIGHT=256                           # the agent's (PollerOptions::maxInFlight)
HZ=$(getconf CLK_TCK)
SIZES="${BENCH_POLL_SIZES:-${BENCH_FARM_DEVICES:-5000 20000}}"

farm_capture_reply
finish() {
    agent_stop
    [[ -n "${CLIENT_PID:-}" ]] && kill "$CLIENT_PID" 2>/dev/null
    farm_stop
    cleanup
}
trap finish EXIT

# measure_window PID NAME: waits out the warm-up, then measures PID over the
# window; sets NAME_cpu (ms per cycle), NAME_report (the simulator's line).
measure_window() {
    local pid="$1" name="$2" before after
    sleep "$WARMUP_S"
    kill -USR1 "$FARM_SIM_PID"
    before=$(cpu_ticks "$pid")
    thread_ticks "$pid" >"$WORK/threads.before"
    sleep "$WINDOW_S"
    after=$(cpu_ticks "$pid")
    thread_ticks "$pid" >"$WORK/threads.after"
    printf -v "${name}_cpu" '%s' "$(awk -v t=$(( after - before )) -v hz="$HZ" -v c="$CYCLES" 'BEGIN {printf "%.1f", t * 1000 / hz / c}')"
    printf -v "${name}_threads" '%s' "$(awk -v hz="$HZ" -v c="$CYCLES" 'NR == FNR {b[$1] = $2; next}
        ($1 in b) {printf "%s%.0f", (n++ ? " / " : ""), ($2 - b[$1]) * 1000 / hz / c}' \
        "$WORK/threads.before" "$WORK/threads.after")"
    printf -v "${name}_report" '%s' "$(farm_report)"
}

# thread_ticks PID: "TID TICKS" for each of its threads, by thread id (the
# first is the main thread).
thread_ticks() {
    local task
    for task in /proc/"$1"/task/*; do
        awk -v t="${task##*/}" '{print t, $14 + $15}' "$task/stat" 2>/dev/null || true
    done | sort -n
}

describe() {  # describe LABEL REPORT CPU
    local r="$2"
    printf '  %-22s %8s ms CPU a cycle; %s polls of %s devices (sim %s ms CPU a cycle);' "$1" "$3" \
        "$(field_of "$r" polls)" "$(field_of "$r" devices)" \
        "$(awk -v c="$(field_of "$r" cpu_ms)" -v n="$CYCLES" 'BEGIN {printf "%.0f", c / n}')"
    printf ' intervals p50 %s ms, p99 %s ms, worst %s ms; late %s of %s\n' "$(field_of "$r" p50_ms)" \
        "$(field_of "$r" p99_ms)" "$(field_of "$r" worst_ms)" "$(field_of "$r" late)" "$(field_of "$r" intervals)"
}
late_share() { awk -v l="$(field_of "$1" late)" -v n="$(field_of "$1" intervals)" 'BEGIN {printf "%.2f", n ? 100 * l / n : 100}'; }
lateness() { awk -v w="$(field_of "$1" worst_ms)" -v i=$(( INTERVAL_S * 1000 )) 'BEGIN {v = w - i; printf "%.0f", (v > 0 ? v : 0)}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# measure_size: one farm of FARM_DEVICES, the agent and then the bare client.
measure_size() {
    local home="$WORK/home-$FARM_DEVICES" rss hwm threads online r goal_kib
    farm_addresses
    farm_start
    farm_state "$home"
    agent_start "$home"
    measure_window "$AGENT_PID" agent
    rss=$(status_kib "$AGENT_PID" VmRSS) hwm=$(status_kib "$AGENT_PID" VmHWM)
    threads=$(awk '$1 == "Threads:" {print $2}' "/proc/$AGENT_PID/status")
    online=$(field_of "$(http_get /api/status | tr '{},:' '    ' | tr -d '"')" online)
    agent_stop

    "$BENCH_TOOLS/poll_client" "$FARM_ADDRS" "$FARM_PORT" $(( INTERVAL_S * 1000 )) $(( WARMUP_S + WINDOW_S + 5 )) \
        "$POLL_COMMAND" "$MAX_IN_FLIGHT" >"$WORK/client.out" &
    CLIENT_PID=$!
    measure_window "$CLIENT_PID" client
    wait "$CLIENT_PID"
    CLIENT_PID=""
    farm_stop

    goal_kib=$(( 20 * 1024 + 4 * FARM_DEVICES ))
    echo "poll: $FARM_DEVICES devices every ${INTERVAL_S} s; $CYCLES cycles (${WINDOW_S} s) measured after ${WARMUP_S} s;" \
         "load: $(cut -d' ' -f1-3 /proc/loadavg)"
    describe "bare epoll client" "$client_report" "$client_cpu"
    describe "agent" "$agent_report" "$agent_cpu"
    echo "  agent: $online devices online at the end; $threads threads; VmRSS $(mib "$rss") MiB, VmHWM $(mib "$hwm") MiB"
    echo "  agent's threads, ms CPU a cycle (by thread id, the main thread first): $agent_threads"
    r=$(ratio "$agent_cpu" "$client_cpu")
    echo "  CPU against the bare client: ${r}x"
    echo "  goal: CPU within 1.5x of the bare client: $(verdict "$r" '<=' 1.5);" \
         "no device late by more than 1 s: $(verdict "$(lateness "$agent_report")" '<=' 1000)" \
         "(late share $(late_share "$agent_report") %, worst lateness $(lateness "$agent_report") ms);" \
         "VmHWM within $(mib "$goal_kib") MiB: $(verdict "$hwm" '<=' "$goal_kib")"
}

for FARM_DEVICES in $SIZES; do
    measure_size
done
