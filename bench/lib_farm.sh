# A simulated farm and the agent polling it, for the poll, api and startup
# benchmarks (sourced after lib.sh, inside the benchmark's namespaces).
set -euo pipefail

AGENT="${BENCH_AGENT:-$BENCH_BUILD/corvane-monitor}"  # BENCH_AGENT: another build, to compare
FARM_DEVICES="${BENCH_FARM_DEVICES:-5000}"
FARM_PORT=4028
POLL_COMMAND="version+summary+stats+pools"  # an identified Antminer's poll (miners::pollCommands)
IDENTIFY_COMMAND="version+summary+devdetails+stats"  # the first exchange with a miner (miners::identifyCommands)
FARM_PROFILE="$ROOT/tests/fixtures/miners/antminer-s19-bmminer.json"
FARM_ADDRS="$WORK/farm.addrs"
FARM_REPLY="$WORK/farm.reply"
FARM_IDENTIFY_REPLY="$WORK/farm-identify.reply"

# 250 addresses in each of 127.20.0.0/24, 127.20.1.0/24, ... (.1 to .250).
farm_addresses() {
    local i
    for (( i = 0; i < FARM_DEVICES; i++ )); do
        echo "127.20.$(( i / 250 )).$(( i % 250 + 1 ))"
    done >"$FARM_ADDRS"
}

# The profile's joined reply to POLL_COMMAND with its NUL, as the miner
# simulator of the tests serves it, captured once.
farm_capture_reply() {
    local sim
    sim="$(head -n 1 "$BENCH_TOOLS/minersim-path")"
    printf '{"miners": [{"address": "127.0.9.1", "profile": "%s"}]}\n' "$FARM_PROFILE" >"$WORK/capture.json"
    "$sim" --config "$WORK/capture.json" >"$WORK/capture.out" 2>&1 &
    local pid=$!
    for _ in $(seq 500); do grep -q '^ready' "$WORK/capture.out" && break; sleep 0.01; done
    local command file
    for command in "$POLL_COMMAND" "$IDENTIFY_COMMAND"; do
        file="$FARM_REPLY"
        [[ "$command" == "$IDENTIFY_COMMAND" ]] && file="$FARM_IDENTIFY_REPLY"
        exec 3<>/dev/tcp/127.0.9.1/4028
        printf '{"command":"%s"}' "$command" >&3
        cat <&3 >"$file"
        exec 3<&-
        [[ -s "$file" ]] || { echo "no reply captured: $(cat "$WORK/capture.out")" >&2; exit 1; }
    done
    kill "$pid"
    wait "$pid" || true
}

# farm_state HOME [COUNT]: HOME's state.json listing the first COUNT (all) addresses.
farm_state() {
    local home="$1" count="${2:-$FARM_DEVICES}"
    mkdir -p "$home/.config/Corvane"
    head -n "$count" "$FARM_ADDRS" |
        awk 'BEGIN {printf "{\"devices\": ["} {printf "%s\n{\"host\": \"%s\", \"port\": 4028}", (NR > 1 ? "," : ""), $1}
             END {print "]}"}' >"$home/.config/Corvane/state.json"
}

FARM_SIM_PID=""
FARM_SIM_OUT="$WORK/farm_sim.out"

# Starts farm_sim on every address; intervals over 11 s count as late.
farm_start() {
    "$BENCH_TOOLS/farm_sim" "$FARM_REPLY" "$FARM_ADDRS" "$FARM_PORT" 11000 "$FARM_IDENTIFY_REPLY" >"$FARM_SIM_OUT" 2>"$WORK/farm_sim.err" &
    FARM_SIM_PID=$!
    for _ in $(seq 1000); do grep -q '^ready' "$FARM_SIM_OUT" && return 0; sleep 0.01; done
    echo "farm_sim did not start: $(cat "$WORK/farm_sim.err")" >&2
    exit 1
}

# The simulator's report on its window so far (see tools/farm_sim.c).
farm_report() {
    local lines
    lines=$(grep -c '^polls' "$FARM_SIM_OUT" || true)
    kill -USR2 "$FARM_SIM_PID"
    for _ in $(seq 500); do
        (( $(grep -c '^polls' "$FARM_SIM_OUT" || true) > lines )) && break
        sleep 0.01
    done
    grep '^polls' "$FARM_SIM_OUT" | tail -n 1
}

farm_stop() {
    [[ -n "$FARM_SIM_PID" ]] || return 0
    kill "$FARM_SIM_PID" 2>/dev/null && wait "$FARM_SIM_PID" 2>/dev/null || true
    FARM_SIM_PID=""
}

AGENT_PID=""

# agent_start HOME: the agent in the bench environment, no browser;
# AGENT_PID is the agent's own process id.
agent_start() {
    ( exec env -i HOME="$1" PATH="$BIN" TMPDIR="$WORK/tmp" LANG=C.UTF-8 "$AGENT" --no-browser ) \
        >"$WORK/agent.out" 2>&1 &
    AGENT_PID=$!
}

agent_stop() {
    [[ -n "$AGENT_PID" ]] || return 0
    kill -TERM "$AGENT_PID" 2>/dev/null || true
    wait "$AGENT_PID" 2>/dev/null || true
    AGENT_PID=""
}

# http_get PATH: the body of the agent's answer to GET PATH ("" when it does not answer).
http_get() {
    local answer
    answer=$( { exec 3<>/dev/tcp/127.0.0.1/8844 &&
                printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:8844\r\nConnection: close\r\n\r\n' "$1" >&3 &&
                cat <&3; } 2>/dev/null) || true
    printf '%s' "${answer#*$'\r\n\r\n'}"
}

# wait_online COUNT SECONDS: until /api/status says COUNT devices are online.
wait_online() {
    local want="$1" seconds="$2" status=""
    for _ in $(seq $(( seconds * 10 ))); do
        status=$(http_get /api/status)
        [[ "$status" == *"\"online\":$want"[,}]* ]] && return 0
        sleep 0.1
    done
    echo "the agent did not see $want devices online within $seconds s: $status" >&2
    return 1
}

# cpu_ticks PID: utime + stime of every thread so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# status_kib PID FIELD: VmRSS, VmHWM... from /proc/PID/status, in KiB.
status_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

field_of() {  # field_of LINE NAME: the value after NAME in "name value name value..." text
    awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) {print $(i + 1); exit}}' <<<"$1"
}
