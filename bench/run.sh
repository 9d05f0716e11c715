#!/usr/bin/env bash
# bench/run.sh NAME|all
# Runs one benchmark of the installer (or all of them) against the Release
# build in build-bench/ (configured and built here when missing). Names:
#   fresh   silent install into an empty HOME vs. mkdir -p + cp of the same bytes
#   update  silent install over a running agent vs. the same raw copy
#   script  silent install vs. a packager's shell script doing the same file work
#   size    installer size minus payload size
#   memory  peak resident memory of a silent install minus payload size
#   page    installer start to its first page answer, through a fake browser
#   status  wrk on /api/status, idle and while an install runs
#   history the agent's SQLite history of 5,000 devices: a minute's writes and
#           30-day queries, against plain statements
#   restart the first poll cycle after a restart of 20,000 devices with a day of
#           history: their past hashrates read beside the poller vs. on its thread
#   scan    the agent's scan of a /22 and a /16 of loopback addresses vs. a bare connect loop
#   poll    the agent polling 5,000 and 20,000 simulated miners vs. a bare epoll client on the same schedule
#   api     GET /api/devices with those 5,000 devices, 20 keep-alive clients, vs. the same server
#           answering a constant body of the same size
#   startup exec to the first answer on 127.0.0.1:8844 with 5,000 devices listed vs. an empty list
#   table   the overview's table update with 5,000 devices in headless Chromium vs. rewriting its rows' texts
#   live    Chromium's CPU over 60 s of the overview's live updates with 5,000 devices, nothing changing and
#           1 % changing per poll, vs. a blank page; its first contentful paint vs. the page without its data
#   fuzz    the miner_reply fuzz target's executions a second vs. the same target of an earlier commit
#           (clang; no namespaces, no Release build)
# Every run gets a temporary HOME and a PATH holding only the benchmark's own
# bin folder. The benchmarks run as root (for the namespaces) in process and
# network namespaces of their own, with BENCH_PROCS (300) idle processes, and
# a first process that reaps the detached agents the moment they end, the way
# a desktop session manager does.
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(dirname "$BENCH_DIR")"
export BENCH_DIR ROOT
export BENCH_BUILD="${CORVANE_BENCH_BUILD:-$ROOT/build-bench}"
export BENCH_TOOLS="$BENCH_BUILD/bench-tools"
NAMES=(fresh update script size memory page status history restart scan poll api startup table live fuzz)

usage() {
    echo "usage: bench/run.sh {${NAMES[*]}|all}" | tr ' ' '|' >&2
    exit 2
}

[[ $# -eq 1 ]] || usage
name="$1"
if [[ "$name" == all ]]; then
    for n in "${NAMES[@]}"; do "$0" "$n"; done
    exit 0
fi
[[ -f "$BENCH_DIR/cases/$name.sh" ]] || usage
# Fuzz targets build with their own preset and touch neither ports nor processes.
if [[ "$name" == fuzz ]]; then exec /bin/bash ${BENCH_TRACE:+-x} "$BENCH_DIR/cases/fuzz.sh"; fi

if [[ -z "${BENCH_INSIDE:-}" ]]; then
    if [[ ! -f "$BENCH_BUILD/CMakeCache.txt" ]]; then
        cmake -S "$ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF >/dev/null
    fi
    cmake --build "$BENCH_BUILD" --target corvane-installer corvane-monitor history_bench >/dev/null
    case "$name" in
        scan) cmake --build "$BENCH_BUILD" --target scan_bench corvane-minersim >/dev/null ;;
        poll | startup | table | live) cmake --build "$BENCH_BUILD" --target corvane-minersim >/dev/null ;;
        api) cmake --build "$BENCH_BUILD" --target corvane-minersim api_const_server >/dev/null ;;
        restart) cmake --build "$BENCH_BUILD" --target past_bench >/dev/null ;;
    esac
    mkdir -p "$BENCH_TOOLS"
    for tool in fake_browser timeto reaper measure termtime tiny_server connect_loop farm_sim poll_client http_load first_answer; do
        if [[ ! -x "$BENCH_TOOLS/$tool" || "$BENCH_DIR/tools/$tool.c" -nt "$BENCH_TOOLS/$tool" ||
              "$BENCH_DIR/tools/bench_util.h" -nt "$BENCH_TOOLS/$tool" ]]; then
            cc -O2 -static -Wall -Wextra -o "$BENCH_TOOLS/$tool" "$BENCH_DIR/tools/$tool.c"
        fi
    done
    if [[ ! -x "$BENCH_TOOLS/stop_agent" || "$BENCH_DIR/tools/stop_agent.cpp" -nt "$BENCH_TOOLS/stop_agent" ||
          "$BENCH_BUILD/corvane-installer" -nt "$BENCH_TOOLS/stop_agent" ]]; then
        g++ -std=c++23 -O2 -static -I "$ROOT/src" -o "$BENCH_TOOLS/stop_agent" "$BENCH_DIR/tools/stop_agent.cpp" \
            "$BENCH_BUILD/src/installer/libcorvane_installer_core.a" "$BENCH_BUILD/src/common/libcorvane_common.a"
    fi
    export BENCH_INSIDE=1 BENCH_PROCS="${BENCH_PROCS:-300}"
    # Own process and network namespaces: the installer stops every process
    # named corvane-monitor that it can see, and the agent takes port 8844;
    # neither may touch what else runs on this machine. The idle processes
    # give /proc the size it has on a desktop (the installer scans it).
    exec unshare --net --pid --fork --mount-proc "$BENCH_TOOLS/reaper" /bin/bash -c '
        ip link set lo up || exit 1
        for _ in $(seq "$BENCH_PROCS"); do /bin/sleep infinity & done
        exec /bin/bash ${BENCH_TRACE:+-x} "$BENCH_DIR/cases/$0.sh"' "$name"
fi
