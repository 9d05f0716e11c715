// The shared HTTP server on a loopback listener, for tests of the server
// itself with handlers of their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "common/http/http_server.h"

namespace corvane::testing {

class ServerTest : public ::testing::Test {
protected:
    void serve(http::Handler handler, http::ServerOptions options = {});
    std::uint16_t port() const { return listener->port(); }

    std::unique_ptr<http::Listener> listener;
    std::unique_ptr<http::Server> server;
};

// "hello <method> <path> <query> [<body>]" as text/plain.
http::Response hello(const http::Request& req);

}  // namespace corvane::testing
