/*
 * Generates a random token, tests whether a request presents it, and fills in the refusal;
 * checkToken itself leaves the response alone.
 */
#include "installer/web/token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "common/text.h"

namespace corvane::installer::web {

Expected<std::string> randomInstallerToken() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // requests the remainder until all 16 are in.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::fromErrno(errno, "getrandom"));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        // High half first: byte 0x3f becomes "3f".
        token.push_back(kDigits[b >> 4]);
        token.push_back(kDigits[b & 0xf]);
    }
    return token;
}

bool checkToken(const http::Request& req, std::string_view token) {
    std::string provided(text::trimSpace(req.header("X-Corvane-Installer-Token")));
    if (provided.empty()) {
        if (auto fromQuery = http::queryValue(req.rawQuery, "token")) {
            provided = std::string(text::trimSpace(*fromQuery));
        }
    }
    // Equal lengths also keep the loop below from indexing past the end of provided.
    if (provided.size() != token.size()) return false;
    // Every byte is looked at whatever the earlier ones were, so the time
    // taken tells nothing about how much of a guess was right.
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        diff = diff | static_cast<std::uint8_t>(provided[i] ^ token[i]);
    }
    return diff == 0;
}

void forbidden(http::Response& res) {
    // Headers already set on the response are dropped, so none of them go out with the refusal.
    res.headers.clear();
    http::plainError(res, 403, "forbidden");
}

}  // namespace corvane::installer::web
