/*
 * Gives the place and the text of the monitor's systemd user unit and runs systemctl on behalf of
 * the code that installs or removes it.
 */
#include "system/systemd_unit.h"

#include "common/exec_lookup.h"
#include "common/paths.h"
#include "common/process.h"

namespace corvane::system {

std::string systemdUserUnitDir(std::string_view configDir) {
    return paths::join({configDir, "systemd", "user"});
}

std::string systemdUserUnitPath(std::string_view configDir) {
    return paths::join({configDir, "systemd", "user", kMonitorUnitName});
}

std::string formatMonitorUnit(std::string_view execArg) {
    std::string unit =
        "[Unit]\n"
        "Description=Corvane Monitor Agent\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart=";
    unit += execArg;
    // on-failure restarts the monitor ten seconds after a crash or an error exit, but not after a
    // clean exit. "systemctl enable" reads WantedBy to link the unit into the user's default
    // target.
    unit +=
        " --tray --startup --no-browser\n"
        "Restart=on-failure\n"
        "RestartSec=10\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n";
    return unit;
}

void runSystemctl(std::initializer_list<std::vector<std::string>> commands) {
    const auto systemctl = exec::lookPath("systemctl");
    if (!systemctl) return;
    // A failed command does not keep the later ones from running.
    for (const std::vector<std::string>& args : commands) {
        (void)process::run({.path = *systemctl, .args = args});
    }
}

}  // namespace corvane::system
