# Silent install over a running agent (the common update case), against the
# same raw copy as the fresh install, with where the extra time goes.
source "$BENCH_DIR/lib.sh"

H="$WORK/home"
DEST="$H/.local/share/corvane-monitor"

# Installs once (untimed) and waits until the agent it started serves its
# port. Tries again when the agent is gone before that: on a shared machine,
# installers run by other people's tests stop every corvane-monitor they see.
install_and_wait=$(cat <<SCRIPT
for _ in 1 2 3 4 5; do
    env -i HOME='$H' PATH='$BIN' TMPDIR='$WORK/tmp' '$INSTALLER' --silent
    for _ in \$(seq 200); do
        (exec 3<>/dev/tcp/127.0.0.1/8844) 2>/dev/null && exit 0
        sleep 0.01
    done
done
echo "the agent did not come up" >&2
exit 1
SCRIPT
)
reset_fresh="$(reset_script fresh "$H")"
reset_running="$(reset_script running "$H" "$install_and_wait")"
reset_installed="$(reset_script installed "$H" "$install_and_wait
kill_agents_under '$H'")"

measure_medians raw "$H" "$reset_fresh" \
    /bin/sh -c "/bin/mkdir -p '$DEST' && /bin/cp '$PAYLOAD' '$INSTALLER' '$DEST/'"
raw_wall=$WALL
measure_medians fresh "$H" "$reset_fresh" "$INSTALLER" --silent
fresh_wall=$WALL
measure_medians reinstall "$H" "$reset_installed" "$INSTALLER" --silent
reinstall_wall=$WALL
measure_medians update "$H" "$reset_running" "$INSTALLER" --silent
wall=$WALL cpu=$CPU

# The stop on its own: the installer's terminateProcessByName over the running
# agent, and how long the agent takes to end on SIGTERM. Whether the check
# right after the SIGTERM pass already finds the agent gone depends on how
# long that pass takes, so the stop is measured again with /proc nearly empty.
stop_runs() {  # stop_runs FILE
    local agent
    : >"$1"
    : >"$WORK/term.runs"
    for _ in $(seq "$RUNS"); do
        "$reset_running"
        "$BENCH_TOOLS/stop_agent" >>"$1"
        "$reset_running"
        agent="$(pids_under "$H")"
        agent="${agent%%$'\n'*}"
        # Gone already when someone else's installer on this machine stopped it.
        [[ -z "$agent" ]] || "$BENCH_TOOLS/termtime" "$agent" >>"$WORK/term.runs" 2>/dev/null || true
    done
}
spread() {
    sort -g "$1" | awk '{v[NR]=$1} END {printf "%7.2f ms (min %.2f, max %.2f)", v[int((NR+1)/2)], v[1], v[NR]}'
}
stop_runs "$WORK/stop.runs"
term=$(median <"$WORK/term.runs")
procs=$(ls -d /proc/[0-9]* | wc -l)
pkill -x sleep || true  # the idle processes of this namespace
stop_runs "$WORK/stop-quiet.runs"
quiet_procs=$(ls -d /proc/[0-9]* | wc -l)

r=$(ratio "$wall" "$raw_wall")
diff() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%7.2f", a-b}'; }
echo "update: silent install over the running agent (medians of $RUNS runs after $WARMUP warm-up runs)"
printf '  %-50s wall %7.2f ms\n' "raw copy (mkdir -p + cp)" "$raw_wall"
printf '  %-50s wall %7.2f ms\n' "fresh install (empty HOME)" "$fresh_wall"
printf '  %-50s wall %7.2f ms\n' "reinstall over an installation, agent not running" "$reinstall_wall"
printf '  %-50s wall %7.2f ms   cpu %6.2f ms\n' "update: reinstall with the agent running" "$wall" "$cpu"
echo "  ratio of the update to the raw copy: ${r}x (the fresh install's goal is <= 1.5x)"
echo "  where the time goes:"
printf '    %-48s %s ms\n' "replacing the files of an installation" "$(diff "$reinstall_wall" "$fresh_wall")"
printf '    %-48s\n' "stopping the running agent (tools/stop_agent.cpp):"
printf '      %-46s %s\n' "with $procs processes in /proc" "$(spread "$WORK/stop.runs")"
printf '      %-46s %s\n' "with $quiet_procs processes in /proc" "$(spread "$WORK/stop-quiet.runs")"
printf '      %-46s %7.2f ms\n' "the agent's own end (SIGTERM to reaped)" "$term"
echo "      the installer looks again right after its SIGTERM pass (with many processes"
echo "      after the agent in /proc it is gone by then), 10 ms later, then every 100 ms"
echo "    (the update replaces the agent's file while it runs, so the old file is freed"
echo "     when the agent ends, not during the install: update - reinstall is not the stop)"
