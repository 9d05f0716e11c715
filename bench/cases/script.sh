# Silent install against a packager's shell script that does the same file
# work (bench/script_installer.sh), both into an empty HOME.
source "$BENCH_DIR/lib.sh"

H="$WORK/home"
reset="$(reset_script script "$H")"

measure_medians script "$H" "$reset" /bin/sh "$BENCH_DIR/script_installer.sh" \
    "$PAYLOAD" "$INSTALLER" "$ROOT/resources/logo.png"
script_wall=$WALL script_cpu=$CPU
script_files="$(cd "$H" && find . \( -type f -o -type l \) | sort)"
measure_medians install "$H" "$reset" "$INSTALLER" --silent
install_files="$(cd "$H" && find . \( -type f -o -type l \) ! -name .corvane-monitor.lock | sort)"
[[ "$script_files" == "$install_files" ]] ||
    { echo "the script and the installer made different files:"; diff <(echo "$script_files") <(echo "$install_files"); exit 1; } >&2

r=$(ratio "$script_wall" "$WALL")
echo "script: silent install vs. a packager's shell script (medians of $RUNS runs after $WARMUP warm-up runs)"
printf '  %-44s wall %7.2f ms   cpu %6.2f ms\n' "script_installer.sh (sh, cp, ln, python3)" "$script_wall" "$script_cpu"
printf '  %-44s wall %7.2f ms   cpu %6.2f ms\n' "corvane-installer --silent" "$WALL" "$CPU"
echo "  the installer is ${r}x faster (cpu $(ratio "$script_cpu" "$CPU")x)   (goal >= 5x: $(verdict "$r" '>=' 5))"
