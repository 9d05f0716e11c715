// The scan's routes of the agent's JSON API:
//   POST   /api/scan           {"range", "port"?: 4028} -> 202 and the state;
//                              400 for a bad range or port, 409 while one runs
//   GET    /api/scan           {"running", "range", "total", "probed", "found"}
//   DELETE /api/scan           stops the scan, if one runs -> 204
//   GET    /api/scan/networks  {"networks": ["192.168.1.0/24", ...]}
// Errors answer {"error": "<Portuguese text>"}.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/http/http.h"
#include "monitor/poll/scanner.h"

namespace corvane::monitor::web {

class ScanApi {
public:
    using NetworkSource = std::function<Expected<std::vector<std::string>>()>;

    // `scanner` must outlive the object; `networks` gives the suggestions
    // (poll::localNetworks in the agent).
    ScanApi(poll::Scanner& scanner, NetworkSource networks);

    // Answers a request for /api/scan or /api/scan/networks, whatever its
    // method (405 with Allow for the methods these paths do not take), and
    // 404 for any other path.
    void serve(const http::Request& req, http::Response& res) const;

    void status(const http::Request& req, http::Response& res) const;    // GET /api/scan
    void start(const http::Request& req, http::Response& res) const;     // POST /api/scan
    void stop(const http::Request& req, http::Response& res) const;      // DELETE /api/scan
    void networks(const http::Request& req, http::Response& res) const;  // GET /api/scan/networks

private:
    poll::Scanner& scanner_;
    NetworkSource networks_;
};

}  // namespace corvane::monitor::web
