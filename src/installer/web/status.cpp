#include "installer/web/status.h"

#include "common/text.h"

namespace corvane::installer::web {

std::string jsonQuote(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < value.size();) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            const text::Decoded d = text::decodeUtf8(value, i);
            if (d.valid) {
                out.append(value.substr(i, d.length));
            } else {
                out += "\\ufffd";
            }
            i += d.length;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

std::string statusJSON(const linuxInstallerStatus& status) {
    std::string out = "{\"installing\":";
    out += status.Installing ? "true" : "false";
    out += ",\"done\":";
    out += status.Done ? "true" : "false";
    out += ",\"percent\":" + std::to_string(status.Percent);
    out += ",\"detail\":" + jsonQuote(status.Detail);
    if (!status.Error.empty()) out += ",\"error\":" + jsonQuote(status.Error);
    out += "}\n";
    return out;
}

}  // namespace corvane::installer::web
