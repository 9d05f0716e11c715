// The local server's lock, in front of every route of the agent: only Host
// 127.0.0.1:8844 or localhost:8844 (403 otherwise, without the API's
// answer); a change (any method but GET, HEAD and OPTIONS) only with the
// dashboard's own Origin, so that one without an Origin is refused too
// (403); and, with a body, only as application/json (415) holding JSON that
// is whole and valid (400). Security headers on every answer. No route
// checks Origin again: this is the one rule.
#pragma once

#include <string>

#include "common/http/http.h"
#include "common/http/http_server.h"

namespace corvane::monitor::web {

// `inner` behind the lock.
http::Handler guard(http::Handler inner, std::string port = "8844");

// The lock's Host / Origin / Content-Type refusals, decided on a request's
// head for the server's head check: a refused request is answered and closed
// before any of its body is read. An absolute-form target's host must be an
// allowed Host too.
http::HeadCheck guardHead(std::string port = "8844");

}  // namespace corvane::monitor::web
