// Where an installation lives. Every call reads the environment afresh and
// never fails: a missing or blank home folder falls back to the temporary
// folder, a relative XDG_DATA_HOME is ignored.
#pragma once

#include <string>

namespace corvane::installer {

std::string installedDirectory();    // .../corvane-monitor
std::string installedExecutable();   // installedDirectory()/corvane-monitor
std::string installedUninstaller();  // installedDirectory()/uninstall-corvane
std::string installedIconPath();     // installedDirectory()/corvane.png
// Installation folder of the product's former name; ignores XDG_DATA_HOME.
std::string legacyInstalledDirectory();

}  // namespace corvane::installer
