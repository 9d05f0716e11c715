/*
 * Builds the install status reply by plain string concatenation, with both free-text values going
 * through jsonQuote so that their content cannot break the surrounding object.
 */
#include "installer/web/status.h"

#include "common/json_string.h"

namespace corvane::installer::web {

std::string jsonQuote(std::string_view value) { return json_text::quoted(value); }

std::string statusJSON(const linuxInstallerStatus& status) {
    std::string out = "{\"installing\":";
    out += status.Installing ? "true" : "false";
    out += ",\"done\":";
    out += status.Done ? "true" : "false";
    out += ",\"percent\":" + std::to_string(status.Percent);
    out += ",\"detail\":" + jsonQuote(status.Detail);
    // Tested after quoting-free checks only: an empty Error adds no member.
    if (!status.Error.empty()) out += ",\"error\":" + jsonQuote(status.Error);
    out += "}\n";
    return out;
}

}  // namespace corvane::installer::web
