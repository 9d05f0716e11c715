#!/bin/sh
# script_installer.sh PAYLOAD INSTALLER LOGO
# What a packager would script by hand for the same install: the same files,
# folders, links, desktop entries, unit and state.json update as
# `corvane-installer --silent`, with mkdir, cp, mv, ln -sf, printf and python3.
# It leaves out what is not file work (stopping a running agent, systemctl,
# gio, starting the agent), which only makes it faster. The benchmark's
# reference, not a product.
set -eu
PATH=/usr/bin:/bin
payload=$1 installer=$2 logo=$3

dir="$HOME/.local/share/corvane-monitor"
bin="$HOME/.local/bin"
config="$HOME/.config"
exe="$dir/corvane-monitor"
icon="$dir/corvane.png"
uninstaller="$dir/uninstall-corvane"

mkdir -p "$dir" "$bin" "$config/autostart" "$config/systemd/user" "$config/Corvane" \
    "$HOME/.local/share/applications" "$HOME/Desktop"

# Programs that may be running are replaced beside, then renamed over.
cp "$payload" "$exe.new" && chmod 755 "$exe.new" && mv -f "$exe.new" "$exe"
cp "$logo" "$icon.new" && chmod 644 "$icon.new" && mv -f "$icon.new" "$icon"
cp "$installer" "$uninstaller.new" && chmod 755 "$uninstaller.new" && mv -f "$uninstaller.new" "$uninstaller"

ln -sf "$exe" "$bin/corvane-monitor"
ln -sf "$uninstaller" "$bin/uninstall-corvane"

entry() {  # entry EXEC_ARGS STARTUP_NOTIFY
    printf '[Desktop Entry]\nType=Application\nVersion=1.0\nName=Corvane Monitor\n'
    printf 'Comment=Monitoramento de ASICs · Corvane\nExec="%s" %s\nIcon=%s\n' "$exe" "$1" "$icon"
    printf 'Terminal=false\nCategories=Utility;Network;Monitor;\nStartupWMClass=CorvaneMonitor\n'
    printf 'StartupNotify=%s\n' "$2"
}

{ entry "--tray --startup --no-browser" false; printf 'X-GNOME-Autostart-enabled=true\n'; } \
    >"$config/autostart/corvane-monitor.desktop"

printf '[Unit]\nDescription=Corvane Monitor Agent\nAfter=network-online.target\nWants=network-online.target\n\n[Service]\nType=simple\nExecStart="%s" --tray --startup --no-browser\nRestart=on-failure\nRestartSec=10\n\n[Install]\nWantedBy=default.target\n' \
    "$exe" >"$config/systemd/user/corvane-monitor.service"

python3 - "$config/Corvane/state.json" <<'PY'
import json, os, sys
path = sys.argv[1]
try:
    with open(path) as f:
        state = json.load(f)
except FileNotFoundError:
    state = {}
settings = state.setdefault("settings", {})
settings["startWithSystem"] = True
settings["startupConfigured"] = True
settings["desktopSetupVersion"] = 1
with open(path + ".new", "w") as f:
    json.dump(state, f, indent=2, sort_keys=True)
os.chmod(path + ".new", 0o600)
os.replace(path + ".new", path)
PY

menu="$HOME/.local/share/applications/corvane-monitor.desktop"
{ entry "--tray" true; printf 'Actions=Uninstall;\n\n[Desktop Action Uninstall]\nName=Desinstalar Corvane Monitor\nExec="%s" --uninstall\n' "$uninstaller"; } >"$menu"
entry "--tray" true >"$HOME/Desktop/corvane-monitor.desktop"
chmod 755 "$menu" "$HOME/Desktop/corvane-monitor.desktop"

rm -rf "$HOME/.local/share/lumoret-monitor"
