// The browser session's install status, as the page polls it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::installer::web {

struct linuxInstallerStatus {
    bool Installing = false;  // an install worker is running
    bool Done = false;        // the latest install ended without error
    std::int64_t Percent = 0;
    std::string Detail = "Preparando a instalação…";
    std::string Error;  // message of the latest failed install; "" otherwise

    // The record a session starts with, and the one every accepted start
    // resets it to.
    static linuxInstallerStatus initial() { return {}; }
    static linuxInstallerStatus started() {
        linuxInstallerStatus s;
        s.Installing = true;
        return s;
    }
};

// Compact JSON on one line followed by "\n"; members in field order, "error"
// left out when empty.
std::string statusJSON(const linuxInstallerStatus& status);

// `value` as a JSON string literal, quotes included. <, > and & are written as
// \u003c, \u003e and \u0026; bytes that are not UTF-8 become U+FFFD.
std::string jsonQuote(std::string_view value);

}  // namespace corvane::installer::web
