// Which request headers the server reads a body by.
#pragma once

#include "common/http/http.h"

namespace corvane::http {

// True when the header frames the body the one way the server reads it: no
// Transfer-Encoding field at all and at most one Content-Length field with a
// single number. Anything else is refused before the body is read: a chunked
// body can carry trailer fields after it, and two ways of counting a body's
// bytes are two places where the next request could start.
bool framedByLength(const Request& req);

}  // namespace corvane::http
