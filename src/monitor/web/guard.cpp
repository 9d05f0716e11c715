#include "monitor/web/guard.h"

#include <optional>

#include "monitor/web/request_values.h"

namespace corvane::monitor::web {
namespace {

bool isChange(std::string_view method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

void securityHeaders(http::Response& res) {
    res.setHeader("Content-Security-Policy",
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                  "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'self'; "
                  "frame-ancestors 'none'");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("Referrer-Policy", "no-referrer");
    res.setHeader("X-Frame-Options", "DENY");
    res.setHeader("Cross-Origin-Resource-Policy", "same-origin");
    if (res.header("Cache-Control").empty()) res.setHeader("Cache-Control", "no-store");
}

void refuse(http::Response& res, int status, std::string_view text) {
    res = http::Response{};
    res.status = status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.body.assign(text);
    res.body.push_back('\n');
}

bool hasBody(const http::RequestHead& head) {
    return head.contentLength > 0 || !head.header("Transfer-Encoding").empty();
}

// The part of the guard a request's head decides: where it was sent, who
// asks for a change and in what type. Shared by the server's head check (so
// that a refused request never has its body read) and the guard itself.
std::optional<http::Response> headRefusal(const http::RequestHead& head, bool withBody, const std::string& port) {
    const auto allowedHost = [&](std::string_view host) {
        return host == "127.0.0.1:" + port || host == "localhost:" + port;
    };
    // A missing Origin is "" and no dashboard's: a change without one is refused.
    const auto fromDashboard = [&](std::string_view origin) {
        return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
    };
    http::Response res;
    if (!allowedHost(head.header("Host")) || (!head.authority.empty() && !allowedHost(head.authority))) {
        refuse(res, 403, "Endereço não permitido.");
    } else if (isChange(head.method) && !fromDashboard(head.header("Origin"))) {
        refuse(res, 403, "Alterações só pelo painel do Corvane Monitor.");
    } else if (isChange(head.method) && withBody && [&] {
                   std::string_view type = head.header("Content-Type");
                   type = type.substr(0, type.find(';'));
                   while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
                   return !http::equalFoldASCII(type, "application/json");
               }()) {
        refuse(res, 415, "Envie os dados como application/json.");
    } else {
        return std::nullopt;
    }
    securityHeaders(res);
    return res;
}

}  // namespace

http::HeadCheck guardHead(std::string port) {
    return [port = std::move(port)](const http::RequestHead& head) {
        return headRefusal(head, hasBody(head), port);
    };
}

http::Handler guard(http::Handler inner, std::string port) {
    return [inner = std::move(inner), port = std::move(port)](const http::Request& req, http::Response& res) {
        if (auto refused = headRefusal(req, hasBody(req) || !req.body.empty() || req.bodyError, port)) {
            res = std::move(*refused);
            return;
        }
        if (isChange(req.method) && (req.bodyError || (!req.body.empty() && !isJsonText(req.body)))) {
            // Routes that take no body (DELETE) would act on a request
            // whose body is cut off or not JSON at all.
            refuse(res, 400, "O corpo da requisição não é um JSON válido.");
        } else {
            inner(req, res);
        }
        securityHeaders(res);
    };
}

}  // namespace corvane::monitor::web
