# The installer's size beyond its payload: the stripped executable minus the
# agent it carries, with the sections it is made of.
source "$BENCH_DIR/lib.sh"

installer=$(stat -c %s "$INSTALLER")
payload=$(stat -c %s "$PAYLOAD")
overhead=$(( installer - payload ))
mib() { awk -v b="$1" 'BEGIN {printf "%.2f", b/1048576}'; }
file "$INSTALLER" | grep -q 'stripped' && ! file "$INSTALLER" | grep -q 'not stripped' ||
    { echo "$INSTALLER is not stripped" >&2; exit 1; }

echo "size: stripped installer minus its payload"
printf '  %-34s %10d bytes (%s MiB)\n' "corvane-installer (stripped)" "$installer" "$(mib "$installer")"
printf '  %-34s %10d bytes (%s MiB)\n' "payload (corvane-monitor)" "$payload" "$(mib "$payload")"
printf '  %-34s %10d bytes (%s MiB)\n' "overhead" "$overhead" "$(mib "$overhead")"
echo "  overhead / goal: $(ratio "$overhead" $(( 5 * 1048576 / 2 )))   (goal <= 2.50 MiB: $(verdict "$overhead" '<=' $(( 5 * 1048576 / 2 ))))"
echo "  sections (bytes; .rodata holds the payload, the page template and the logo):"
size -A "$INSTALLER" | awk '$1 ~ /^\./ && $2 > 4096 {printf "    %-20s %10d\n", $1, $2}'
