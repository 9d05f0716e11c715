# Stopping the agents that benchmark installs started (sourced by lib.sh and
# by the scripts that reset HOME before each run).

# Process ids of the processes whose executable lies below the given folder.
pids_under() {
    find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/exe' -lname "$1/*" 2>/dev/null |
        cut -d/ -f3
}

# Stops every process whose executable lies below the given folder, waiting
# until they are gone (the namespace's first process reaps them at once).
kill_agents_under() {
    local dir="$1" pids
    pids="$(pids_under "$dir")"
    [[ -n "$pids" ]] || return 0
    kill -TERM $pids 2>/dev/null || true
    for _ in $(seq 200); do
        local alive=0 pid
        for pid in $pids; do [[ -e /proc/$pid ]] && alive=1; done
        (( alive )) || return 0
        sleep 0.01
    done
    kill -KILL $pids 2>/dev/null || true
}
