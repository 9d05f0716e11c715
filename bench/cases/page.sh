# Time to page: from the installer's start to its first complete page answer,
# with a fake browser on PATH (tools/fake_browser.c) that asks for the page
# at once. Baseline: how long after its start a bare static program runs.
source "$BENCH_DIR/lib.sh"

H="$WORK/home"
cp "$BENCH_TOOLS/fake_browser" "$BIN/chromium"
stamp="$WORK/stamp"

# time_to MODE PROGRAM...: sets BROWSER and ANSWER to the medians (ms over
# RUNS after WARMUP) of the time from PROGRAM's start to the fake browser's
# start and to its complete page answer.
time_to() {
    local mode="$1" out="$WORK/$1.runs" i
    shift
    : >"$out"
    for (( i = 0; i < WARMUP + RUNS; i++ )); do
        rm -rf "$H" && mkdir -p "$H"
        bench_env "$H" DISPLAY=:0 FAKE_BROWSER_MODE="$mode" FAKE_BROWSER_STAMP="$stamp" \
            "$BENCH_TOOLS/timeto" "$stamp" "$@" >"$WORK/one"
        (( i < WARMUP )) || awk '{printf "%.3f %.3f\n", $1/1000, $2/1000}' "$WORK/one" >>"$out"
    done
    BROWSER=$(cut -d' ' -f1 "$out" | median)
    ANSWER=$(cut -d' ' -f2 "$out" | median)
}

time_to stamp "$BIN/chromium"
floor=$ANSWER
time_to page "$INSTALLER"
page=$ANSWER browser=$BROWSER
if compgen -G "$H/.cache/Corvane-Installer-UI-*" >/dev/null; then
    echo "the session left its profile folder" >&2
    exit 1
fi

echo "page: installer start to its first page answer (medians of $RUNS runs after $WARMUP warm-up runs)"
printf '  %-44s %7.2f ms\n' "start of a bare static program (baseline)" "$floor"
printf '  %-44s %7.2f ms\n' "corvane-installer to its page answer" "$page"
printf '    %-42s %7.2f ms\n' "of which until the browser runs" "$browser"
printf '    %-42s %7.2f ms\n' "and from there to the page answer" "$(awk -v a="$page" -v b="$browser" 'BEGIN {print a-b}')"
echo "  ratio to the baseline: $(ratio "$page" "$floor")x   (goal <= 20 ms: $(verdict "$page" '<=' 20))"
