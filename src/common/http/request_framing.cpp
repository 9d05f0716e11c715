#include "common/http/request_framing.h"

namespace corvane::http {

bool framedByLength(const Request& req) {
    int lengths = 0;
    for (const auto& [name, value] : req.headers) {
        if (equalFoldASCII(name, "Transfer-Encoding")) return false;
        if (equalFoldASCII(name, "Content-Length")) {
            // The parser takes "3, 3" as one length; we take one number only.
            if (++lengths > 1 || value.find(',') != std::string::npos) return false;
        }
    }
    return true;
}

}  // namespace corvane::http
