/*
 * Sets the limits the HTTP server runs with and builds the handler behind them: one router filled
 * with two sets of routes, wrapped first in error rewriting and then in the guard.
 */
#include "monitor/web/agent_server.h"

#include "common/http/router.h"
#include "monitor/web/guard.h"
#include "monitor/web/json_reply.h"

namespace corvane::monitor::web {

http::ServerOptions serverOptions() {
    http::ServerOptions o;
    o.readHeaderTimeout = std::chrono::seconds(10);
    o.readBodyTimeout = std::chrono::seconds(10);
    o.idleTimeout = std::chrono::seconds(30);
    o.writeTimeout = std::chrono::seconds(30);
    // A client that trickles its head and body, or takes nothing of its
    // answer, holds one of the 256 places: these bound how long.
    o.requestTimeout = std::chrono::seconds(10);
    o.writeStallTimeout = std::chrono::seconds(5);
    o.headCheck = guardHead();
    o.headerLimit = 16 * 1024;
    o.bodyLimit = 64 * 1024;
    o.maxConnections = 256;
    // These refusals come from the server and not from agentHandler, so their texts are chosen
    // here. The 413 text spells out bodyLimit and has to change with it.
    o.errorResponder = [](int status, http::Response& res) {
        const char* text = status == 413   ? "corpo da requisição grande demais (máximo de 64 KiB)"
                           : status == 431 ? "cabeçalho da requisição grande demais"
                           : status == 408 ? "a requisição demorou demais para chegar"
                           : status == 500 ? "erro interno do Corvane Monitor"
                                           : "requisição inválida";
        sendError(res, status, text);
    };
    return o;
}

http::Handler agentHandler(const ApiContext& api, const AgentRoutes& routes) {
    http::Router router;
    addApiRoutes(router, api);
    addAgentRoutes(router, routes);
    // The guard is outermost: what it refuses reaches no route, and its answers do not pass
    // through apiHandler's rewriting.
    return guard(apiHandler(std::move(router)));
}

}  // namespace corvane::monitor::web
