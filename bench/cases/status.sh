# The status route under load: wrk with 50 keep-alive connections for 5 s on
# /api/status with the token header, while the session is idle and while an
# install runs (held up by a fake systemctl that sleeps, which the install
# waits for). Baseline: the same load on tools/tiny_server.c, the least an
# HTTP server can do, which shows what the machine allows at the moment.
source "$BENCH_DIR/lib.sh"

H="$WORK/home"
mkdir -p "$H"
cp "$BENCH_TOOLS/fake_browser" "$BIN/chromium"
cat >"$BIN/systemctl" <<SCRIPT
#!/bin/sh
echo \$\$ >>'$WORK/systemctl.pids'
exec /bin/sleep 60
SCRIPT
chmod +x "$BIN/systemctl"
DURATION="${BENCH_WRK_SECONDS:-5}"

# load NAME PORT: runs wrk and sets RPS, P99 (ms) and FAILED (non-2xx +
# socket errors).
load() {
    local out="$WORK/wrk-$1"
    wrk -t2 -c50 -d"${DURATION}s" --latency -H "X-Corvane-Installer-Token: $token" \
        "http://127.0.0.1:$2/api/status" >"$out"
    RPS=$(awk '/^Requests\/sec:/ {print $2}' "$out")
    P99=$(awk '$1 == "99%" {v=$2; u=v; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v);
                             printf "%.3f", v * (u == "us" ? 0.001 : u == "s" ? 1000 : 1)}' "$out")
    FAILED=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$out")
}

# The baseline first: the session below ends once its page falls silent.
token=0123456789abcdef0123456789abcdef
"$BENCH_TOOLS/tiny_server" "$WORK/tiny.port" &
tiny=$!
for _ in $(seq 500); do [[ -s "$WORK/tiny.port" ]] && break; sleep 0.01; done
load baseline "$(cat "$WORK/tiny.port")"
kill "$tiny"
base_rps=$RPS base_p99=$P99

# The installer, whose fake browser hands over its port and token.
bench_env "$H" DISPLAY=:0 FAKE_BROWSER_MODE=hold FAKE_BROWSER_OUT="$WORK/url" "$INSTALLER" &
installer=$!
stop_all() {
    pkill -TERM -x chromium 2>/dev/null || true   # the fake browser closes the session
    wait "$installer" 2>/dev/null || true
    [[ -f "$WORK/systemctl.pids" ]] && kill $(cat "$WORK/systemctl.pids") 2>/dev/null || true
    cleanup
}
trap stop_all EXIT
for _ in $(seq 500); do [[ -s "$WORK/url" ]] && break; sleep 0.01; done
read -r port token <"$WORK/url" || { echo "the fake browser got no page" >&2; exit 1; }

request() {  # request METHOD PATH: the whole answer
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Corvane-Installer-Token: %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n' \
        "$1" "$2" "$token" >&3
    cat <&3
    exec 3<&-
}

load idle "$port"
idle_rps=$RPS idle_p99=$P99 idle_failed=$FAILED

request POST /api/start >/dev/null
for _ in $(seq 500); do [[ -s "$WORK/systemctl.pids" ]] && break; sleep 0.01; done
request GET /api/status | grep -q '"installing":true' || { echo "no install is running" >&2; exit 1; }
load installing "$port"
busy_rps=$RPS busy_p99=$P99 busy_failed=$FAILED
request GET /api/status | grep -q '"installing":true' || { echo "the install ended during the load" >&2; exit 1; }

echo "status: wrk -t2 -c50 -d${DURATION}s on /api/status with the token header"
printf '  %-22s %10s req/s   p99 %7.3f ms\n' "baseline (tiny_server)" "$base_rps" "$base_p99"
printf '  %-22s %10s req/s   p99 %7.3f ms   failed %s\n' "idle" "$idle_rps" "$idle_p99" "$idle_failed"
printf '  %-22s %10s req/s   p99 %7.3f ms   failed %s\n' "while installing" "$busy_rps" "$busy_p99" "$busy_failed"
echo "  requests per second against the baseline: idle $(ratio "$idle_rps" "$base_rps")x, installing $(ratio "$busy_rps" "$base_rps")x"
echo "  goal: idle p99 <= 2 ms: $(verdict "$idle_p99" '<=' 2); no failed request: $(verdict $(( idle_failed + busy_failed )) '<=' 0)"
