// Desktop entry texts as the installer must write them, line by line, for
// comparing whole files in tests.
#pragma once

#include <string>
#include <string_view>

namespace corvane::testing {

inline constexpr const char* kDefaultComment = "Monitoramento de ASICs \xC2\xB7 Corvane";

// The text between two double quotes, as it is.
inline std::string inQuotes(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

// The 11-line normal variant with the given values already as written.
inline std::string plainEntry(const std::string& name, const std::string& exec, const std::string& comment,
                              const std::string& icon) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" + name + "\n"
           "Comment=" + comment + "\n"
           "Exec=" + exec + "\n"
           "Icon=" + icon + "\n"
           "Terminal=false\n"
           "Categories=Utility;Network;Monitor;\n"
           "StartupWMClass=CorvaneMonitor\n"
           "StartupNotify=true\n";
}

// The uninstall action appended to the menu entry; `execArgument` is the
// uninstaller as quoted on the Exec line.
inline std::string uninstallAction(const std::string& execArgument) {
    return "Actions=Uninstall;\n"
           "\n"
           "[Desktop Action Uninstall]\n"
           "Name=Desinstalar Corvane Monitor\n"
           "Exec=" + execArgument + " --uninstall\n";
}

}  // namespace corvane::testing
