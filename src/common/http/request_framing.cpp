/*
 * Three independent checks of a request's head, which count or compare its fields and leave it
 * unchanged.
 */
#include "common/http/request_framing.h"

namespace corvane::http {

bool framedByLength(const RequestHead& req) {
    int lengths = 0;
    for (const auto& [name, value] : req.headers) {
        if (equalFoldASCII(name, "Transfer-Encoding")) return false;
        // No length at all passes too; two fields fail even when both say 5.
        if (equalFoldASCII(name, "Content-Length")) {
            // The parser takes "3, 3" as one length; we take one number only.
            if (++lengths > 1 || value.find(',') != std::string::npos) return false;
        }
    }
    return true;
}

bool singleValuedFields(const RequestHead& req) {
    int host = 0, origin = 0, type = 0;
    for (const auto& [name, value] : req.headers) {
        if (equalFoldASCII(name, "Host")) ++host;
        if (equalFoldASCII(name, "Origin")) ++origin;
        if (equalFoldASCII(name, "Content-Type")) ++type;
    }
    return host <= 1 && origin <= 1 && type <= 1;
}

bool authorityMatchesHost(const RequestHead& req) {
    // The texts are compared without regard to ASCII case and nothing is normalised: "Localhost"
    // equals "localhost", but "localhost:80" does not.
    return req.authority.empty() || equalFoldASCII(req.authority, req.header("Host"));
}

}  // namespace corvane::http
