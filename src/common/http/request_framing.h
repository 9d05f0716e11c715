// Which request headers the server reads a body by, and which it accepts
// only once.
#pragma once

#include "common/http/http.h"

namespace corvane::http {

// True when the header frames the body the one way the server reads it: no
// Transfer-Encoding field at all and at most one Content-Length field with a
// single number. Anything else is refused before the body is read: a chunked
// body can carry trailer fields after it, and two ways of counting a body's
// bytes are two places where the next request could start.
bool framedByLength(const RequestHead& req);

// True when Host, Origin and Content-Type each come at most once. The checks
// built on them read the first value; another program in the path (a proxy,
// a browser extension) might read the last.
bool singleValuedFields(const RequestHead& req);

// True unless the target is in absolute form ("http://host/x") and its host
// differs from the Host field: the request names two hosts, and the one the
// target names is the one HTTP/1.1 says counts.
bool authorityMatchesHost(const RequestHead& req);

}  // namespace corvane::http
