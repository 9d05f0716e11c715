// The scan's routes as the dashboard calls them, one table of requests in
// order against a real scanner (identification held by a stand-in). Every
// range posted lies in 127.0.8.0/22; send() refuses any outside 127/8.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "eventually.h"
#include "loopback_scan.h"
#include "monitor/poll/system_failure.h"
#include "monitor/web/scan_api.h"

namespace corvane::monitor::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HeldIdentify;
using testing::UnansweredAddress;

// Hands the request straight to the API object, with no HTTP server or socket between, and returns
// what it filled in.
http::Response send(const ScanApi& api, const char* method, const char* path, const char* body = "") {
    http::Request req;
    req.method = method;
    req.target = path;
    req.path = path;
    req.body = body;
    // With false as the third argument a body that is not JSON gives a discarded value and no
    // exception, so the request still reaches the API, which has to refuse it itself.
    const json parsed = json::parse(req.body, nullptr, false);
    if (parsed.is_object() && parsed.contains("range") && parsed["range"].is_string()) {
        const auto range = poll::parseScanRange(parsed["range"].get<std::string>());
        // A text that does not parse as a range is let through, because its refusal is what such a
        // step tests. One that parses but leaves 127/8 never reaches the API.
        if (range && !testing::insideLoopback(*range)) {
            ADD_FAILURE() << "a test may scan only 127.0.0.0/8, not " << range->text;
            return {};
        }
    }
    http::Response res;
    api.serve(req, res);
    return res;
}

TEST(ScanApiTest, RequestsInOrder) {
    UnansweredAddress unanswered("127.0.8.41", 4028);  // keeps a scan of port 4028 running
    ASSERT_EQ(unanswered.failure(), "");
    // Declared before the scanner, and so destroyed after it: the scanner holds a function that
    // points into this object.
    HeldIdentify identify;
    poll::ScannerOptions options;
    // Far longer than the steps take, so the pending connect cannot time out and end the first
    // scan before the 409 and DELETE steps have seen it running.
    options.connectTimeout = 60s;
    poll::Scanner scanner(identify.function(), nullptr, options);
    // A fixed list, so that the networks step does not depend on the interfaces of the machine
    // running the test.
    const ScanApi api(scanner, [] { return std::vector<std::string>{"192.168.1.0/24", "10.42.0.0/16"}; });

    struct Step {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* members;       // JSON object: members the answer must hold (nullptr: no check)
        const char* errorStart;    // the start of the "error" text (nullptr: no error)
        bool waitUntilDone = false;  // wait for the scan's end before the next step
    };
    const Step steps[] = {
        {"GET", "/api/scan", "", 200, R"({"running":false,"range":null,"total":0,"probed":0,"found":[]})", nullptr},
        {"POST", "/api/scan", "not json", 400, nullptr, "O corpo da requisição deve ser um objeto JSON"},
        {"POST", "/api/scan", "[\"127.0.8.0/24\"]", 400, nullptr, "O corpo da requisição deve ser um objeto JSON"},
        {"POST", "/api/scan", "{}", 400, nullptr, "Faixa inválida: use um bloco CIDR de IPv4"},
        {"POST", "/api/scan", R"({"range": 127})", 400, nullptr, "Faixa inválida: use um bloco CIDR de IPv4"},
        {"POST", "/api/scan", R"({"range": "loopback"})", 400, nullptr, "Faixa inválida: use um bloco CIDR de IPv4"},
        {"POST", "/api/scan", R"({"range": "::1/128"})", 400, nullptr, "Faixa IPv6 não suportada"},
        {"POST", "/api/scan", R"({"range": "127.0.8.9-127.0.8.1"})", 400, nullptr, "Faixa invertida"},
        {"POST", "/api/scan", R"({"range": "127.0.0.0/15"})", 400, nullptr, "Faixa grande demais: 131.070 endereços"},
        {"POST", "/api/scan", R"({"range": "127.0.8.0/40"})", 400, nullptr, "Prefixo de rede inválido"},
        {"POST", "/api/scan", R"({"range": "127.0.8.0/24", "port": 0})", 400, nullptr, "Porta inválida"},
        {"POST", "/api/scan", R"({"range": "127.0.8.0/24", "port": 65536})", 400, nullptr, "Porta inválida"},
        {"POST", "/api/scan", R"({"range": "127.0.8.0/24", "port": 4028.5})", 400, nullptr, "Porta inválida"},
        {"POST", "/api/scan", R"({"range": "127.0.8.0/24", "port": "4028"})", 400, nullptr, "Porta inválida"},
        {"GET", "/api/scan", "", 200, R"({"running":false,"range":null,"total":0})", nullptr},  // none started
        {"POST", "/api/scan", R"({"range": " 127.0.8.43/29 "})", 202,
         R"({"running":true,"range":"127.0.8.40/29","total":6,"found":[]})", nullptr},
        {"POST", "/api/scan", R"({"range": "127.0.9.0/24"})", 409, nullptr, "Já há uma busca em andamento"},
        {"GET", "/api/scan", "", 200, R"({"running":true,"range":"127.0.8.40/29","total":6})", nullptr},
        {"DELETE", "/api/scan", "", 204, nullptr, nullptr},
        {"GET", "/api/scan", "", 200, R"({"running":false,"range":"127.0.8.40/29","total":6,"found":[]})", nullptr},
        {"DELETE", "/api/scan", "", 204, nullptr, nullptr},
        // Nothing listens on port 4029: this one ends by itself.
        {"POST", "/api/scan", R"({"range": "127.0.8.40-127.0.8.42", "port": 4029})", 202,
         R"({"running":true,"range":"127.0.8.40-127.0.8.42","total":3})", nullptr, true},
        {"GET", "/api/scan", "", 200,
         R"({"running":false,"range":"127.0.8.40-127.0.8.42","total":3,"probed":3,"found":[]})", nullptr},
        {"HEAD", "/api/scan", "", 200, R"({"running":false})", nullptr},
        {"GET", "/api/scan/networks", "", 200, R"({"networks":["192.168.1.0/24","10.42.0.0/16"]})", nullptr},
        {"PUT", "/api/scan", "{}", 405, nullptr, "Método não permitido"},
        {"POST", "/api/scan/networks", "{}", 405, nullptr, "Método não permitido"},
        {"GET", "/api/scan/other", "", 404, nullptr, "Endereço não encontrado"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.method) + " " + step.path + " " + step.body);
        const http::Response res = send(api, step.method, step.path, step.body);
        EXPECT_EQ(res.status, step.status);
        // A 204 has no body, so its type is not checked, and the empty text parses below to a
        // discarded value that no further check reads.
        if (step.status == 204) {
            EXPECT_EQ(res.body, "");
        } else {
            EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
        }
        // HTTP requires a 405 to name the allowed methods; the test asks only that the header is
        // not empty.
        if (step.status == 405) {
            EXPECT_NE(res.header("Allow"), "");
        }
        const json answer = json::parse(res.body, nullptr, false);
        if (step.members) {
            const json members = json::parse(step.members);
            // value() gives null for a missing key, so an expected null would also match an answer
            // without that member. The comparison of the whole answer below closes that gap.
            for (const auto& [key, value] : members.items()) EXPECT_EQ(answer.value(key, json()), value) << key;
            // Five members make up the full state of a scan, so here the answer must hold nothing
            // else either. Steps on a running scan leave out "probed", which depends on how far
            // the scan has come.
            if (step.status == 200 && members.size() == 5) {
                EXPECT_EQ(answer, members);
            }
        }
        if (step.errorStart) {
            // An assertion, because the next line reads "error" as a string and would throw if it
            // were missing.
            ASSERT_TRUE(answer.is_object() && answer.contains("error")) << res.body;
            EXPECT_TRUE(answer["error"].get<std::string>().starts_with(step.errorStart)) << answer["error"];
            EXPECT_EQ(answer.size(), 1u);
        }
        if (step.waitUntilDone) {
            // The next step expects running false and all three addresses probed, which holds only
            // once this scan has ended. Five seconds is the upper limit, not a fixed delay.
            ASSERT_TRUE(scanner.waitUntilDone(5s));
        }
    }
    EXPECT_TRUE(identify.hosts().empty());  // nothing accepted on either port but the unanswered one
}

// The scanner is only there to construct the API, so its identify function does nothing. The
// network source fails, and the route must answer 500 with the cause in the user's language
// instead of an empty list.
TEST(ScanApiTest, NetworksTheSystemCannotTell) {
    poll::Scanner scanner([](std::string, std::uint16_t, std::function<void(const poll::PollResult&)>) {}, nullptr);
    const ScanApi api(scanner, []() -> Expected<std::vector<std::string>> {
        return fail(poll::systemFailure(EACCES, "getifaddrs"));  // as localNetworks() fails
    });
    const http::Response res = send(api, "GET", "/api/scan/networks");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json::parse(res.body),
              json({{"error", "Não foi possível ler as redes deste computador: permissão negada"}}));
}

}  // namespace
}  // namespace corvane::monitor::web
