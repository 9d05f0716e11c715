// The per-run installer token that guards every request of the session.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http/http.h"

namespace corvane::installer::web {

// 16 bytes from getrandom(2) as 32 lowercase hexadecimal digits. Fails only
// when the kernel has no random source for us; a session must not run then.
Expected<std::string> randomInstallerToken();

// True when the request carries `token`: in the header
// "X-Corvane-Installer-Token" or, only when that is blank, in the query
// parameter "token"; both trimmed of white space. Compared in constant time.
bool checkToken(const http::Request& req, std::string_view token);

// The answer to a request that fails the check: 403 "forbidden\n".
void forbidden(http::Response& res);

}  // namespace corvane::installer::web
