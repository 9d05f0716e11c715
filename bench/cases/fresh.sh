# Silent install into an empty HOME against the physical limit: mkdir -p and
# cp of the same bytes (the payload and the installer) into the same folder.
source "$BENCH_DIR/lib.sh"

H="$WORK/home"
DEST="$H/.local/share/corvane-monitor"
reset="$(reset_script fresh "$H")"

measure_medians raw "$H" "$reset" \
    /bin/sh -c "/bin/mkdir -p '$DEST' && /bin/cp '$PAYLOAD' '$INSTALLER' '$DEST/'"
raw_wall=$WALL raw_cpu=$CPU
measure_medians install "$H" "$reset" "$INSTALLER" --silent
cmp -s "$PAYLOAD" "$DEST/corvane-monitor" && cmp -s "$INSTALLER" "$DEST/uninstall-corvane" ||
    { echo "the last install did not write the payload and the uninstaller" >&2; exit 1; }

bytes=$(( $(stat -c %s "$PAYLOAD") + $(stat -c %s "$INSTALLER") ))
r=$(ratio "$WALL" "$raw_wall")
echo "fresh: silent install into an empty HOME (medians of $RUNS runs after $WARMUP warm-up runs)"
printf '  %-44s wall %7.2f ms   cpu %6.2f ms\n' "raw copy (mkdir -p + cp of $(( bytes / 1024 )) KiB)" "$raw_wall" "$raw_cpu"
printf '  %-44s wall %7.2f ms   cpu %6.2f ms\n' "corvane-installer --silent" "$WALL" "$CPU"
echo "  ratio to the raw copy: wall ${r}x, cpu $(ratio "$CPU" "$raw_cpu")x   (goal: wall <= 1.5x: $(verdict "$r" '<=' 1.5))"
