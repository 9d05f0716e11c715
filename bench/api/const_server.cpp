// The api benchmark's baseline: the agent's own HTTP server (the shared
// http::Server with the agent's options and its guard) answering every
// request with the same body, one captured from the agent's /api/devices.
// What the agent adds on top is the work of building that body.
//   api_const_server BODYFILE PORT
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/files.h"
#include "common/http/http_server.h"
#include "common/http/listener.h"
#include "monitor/web/guard.h"
#include "monitor/web/agent_server.h"

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc != 3) {
        std::fprintf(stderr, "usage: api_const_server BODYFILE PORT\n");
        return 2;
    }
    const auto body = files::readFile(argv[1]);
    const int port = std::atoi(argv[2]);
    if (!body || port < 1 || port > 65535) {
        std::fprintf(stderr, "api_const_server: a body file and a port\n");
        return 2;
    }
    const std::string constant = *body;
    // Answered as the API answers its JSON.
    const http::Handler handler = monitor::web::guard([&constant](const http::Request&, http::Response& res) {
        res.status = 200;
        res.setHeader("Content-Type", "application/json");
        res.body = constant;
    });
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    auto listener = http::Listener::openLoopback(static_cast<std::uint16_t>(port));
    if (!listener) {
        std::fprintf(stderr, "api_const_server: %s\n", listener.error().text().c_str());
        return 1;
    }
    auto server = http::Server::start(*listener, handler, monitor::web::serverOptions());
    if (!server) {
        std::fprintf(stderr, "api_const_server: %s\n", server.error().text().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    (void)(*server)->shutdown(std::chrono::milliseconds(100));
    return 0;
}
