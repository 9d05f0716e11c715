# Peak resident memory of a silent install into an empty HOME, minus the
# payload's size (the payload's pages are touched once as they are written
# out of the executable's image), against cp of the same bytes.
source "$BENCH_DIR/lib.sh"

H="$WORK/home"
DEST="$H/.local/share/corvane-monitor"
reset="$(reset_script memory "$H")"

peak_kib() {  # peak_kib COMMAND...: median over RUNS of the peak RSS in KiB
    local out="$WORK/rss.runs" i
    : >"$out"
    for (( i = 0; i < WARMUP + RUNS; i++ )); do
        "$reset"
        bench_env "$H" /usr/bin/time -f %M -o "$WORK/rss" "$@"
        (( i < WARMUP )) || cat "$WORK/rss" >>"$out"
    done
    median <"$out"
}

raw=$(peak_kib /bin/sh -c "/bin/mkdir -p '$DEST' && /bin/cp '$PAYLOAD' '$INSTALLER' '$DEST/'")
inst=$(peak_kib "$INSTALLER" --silent)
payload_kib=$(( $(stat -c %s "$PAYLOAD") / 1024 ))
over=$(( inst - payload_kib ))

echo "memory: peak resident memory of a silent install (medians of $RUNS runs after $WARMUP warm-up runs)"
printf '  %-40s %8d KiB\n' "raw copy (cp of the same bytes)" "$raw"
printf '  %-40s %8d KiB\n' "corvane-installer --silent" "$inst"
printf '  %-40s %8d KiB\n' "payload size" "$payload_kib"
printf '  %-40s %8d KiB (%s MiB)\n' "installer peak minus payload" "$over" "$(awk -v k="$over" 'BEGIN {printf "%.2f", k/1024}')"
echo "  ratio of the installer's peak to cp's: $(ratio "$inst" "$raw")x   (goal: overhead <= 8 MiB: $(verdict "$over" '<=' 8192))"
