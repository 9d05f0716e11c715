// The POST of the alert senders against receivers of our own on 127.0.0.1,
// over HTTPS with an authority made for the test: what goes over the wire,
// which certificates are refused and why, and the time limit.
#include "monitor/notify/https_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "eventually.h"
#include "monitor/poll/resolver.h"
#include "test_env.h"
#include "test_tls.h"
#include "time_limits.h"

namespace corvane::monitor::notify {
namespace {

using namespace std::chrono_literals;
using corvane::testing::KeyAndCertificate;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TestAuthority;
using corvane::testing::TestReceiver;

TEST(MaskSecret, ShowsAtMostTheLastFourCharactersOfALongEnoughSecret) {
    struct Case {
        std::string secret;
        std::string masked;
    };
    const Case cases[] = {
        {"", "…"},
        {"1234567", "…"},  // too short to show any of it
        {"12345678", "…5678"},
        {"123456:ABC-DEF1234ghIkl-zyx57W2v1u123ew11", "…ew11"},
        {"senha-ação", "…ação"},  // characters, not bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        EXPECT_EQ(maskSecret(c.secret), c.masked);
    }
}

TEST(RedactUrl, MasksTheUserThePathAndTheQuery) {
    struct Case {
        std::string url;
        std::string shown;
    };
    const Case cases[] = {
        {"https://hooks.example.com/services/T000/B000/XXXXsecretYYYY", "https://hooks.example.com/…YYYY"},
        {"https://ntfy.sh/alertas-fazenda-9f3k", "https://ntfy.sh/…9f3k"},
        {"http://10.0.0.5:8080/hook?token=abcdef123456", "http://10.0.0.5:8080/…?…3456"},
        {"https://user:pa55word-long@h.example/", "https://…long@h.example/"},
        {"https://example.com:443/", "https://example.com/"},
        {"https://example.com", "https://example.com/"},
        {"https://[::1]:8443/a-longer-path", "https://[::1]:8443/…path"},
        {"https://example.com/x#fragment-not-sent", "https://example.com/…"},
        {"not a url but maybe a secret", "…cret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redactUrl(c.url), c.shown);
    }
}

TEST(ParseUrl, ReadsHostPortAndTarget) {
    struct Case {
        std::string url;
        bool tls;
        std::string userinfo;
        std::string host;
        std::uint16_t port;
        std::string target;
    };
    const Case cases[] = {
        {"https://api.telegram.org/bot1:a/sendMessage", true, "", "api.telegram.org", 443, "/bot1:a/sendMessage"},
        {"HTTP://127.0.0.1:8080", false, "", "127.0.0.1", 8080, "/"},
        {"http://h.example?x=1", false, "", "h.example", 80, "/?x=1"},
        {"https://[::1]/p?q#f", true, "", "::1", 443, "/p?q"},
        {"https://u:p%40ss@h.example:8443/a%20b", true, "u:p%40ss", "h.example", 8443, "/a%20b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto url = parseUrl(c.url);
        ASSERT_TRUE(url) << url.error().text();
        EXPECT_EQ(url->tls, c.tls);
        EXPECT_EQ(url->userinfo, c.userinfo);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
    }
}

TEST(ParseUrl, RefusesWhatIsNotAnHttpUrlWithoutRepeatingIt) {
    const std::string cases[] = {
        "",
        "ftp://files.example/secret-path-1234",
        "https://",
        "https://:8080/secret-path-1234",
        "https://h.example:0/",
        "https://h.example:65536/",
        "https://h.example:80x/",
        "https://[::1/secret-path-1234",
        "https://[127.0.0.1]/",
        "https://h.example/with space/secret-path-1234",
        "https://h.example/bad%zzescape-secret-path-1234",
        "https://h_é.example/",
        "https://h.example/new\r\nHeader: injected",
        "hooks.example.com/secret-path-1234",
    };
    for (const auto& url : cases) {
        SCOPED_TRACE(url);
        const auto parsed = parseUrl(url);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().is(std::errc::invalid_argument));
        EXPECT_TRUE(parsed.error().text().starts_with("endereço inválido: ")) << parsed.error().text();
        EXPECT_EQ(parsed.error().text().find("secret"), std::string::npos) << parsed.error().text();
    }
}

// A test authority trusted through SSL_CERT_FILE, a receiver with a
// certificate for 127.0.0.1 and localhost, and a hosts file of our own so
// that a name resolves without asking any DNS server.
class HttpsClient : public ::testing::Test {
protected:
    HttpsClient() {
        ca_.writeCertificate(caFile());
        std::ofstream(hostsFile()) << "127.0.0.1 receiver.test\n127.0.0.1 other.test\n";
        env_.set("CARES_HOSTS", hostsFile());
        env_.set("SSL_CERT_FILE", caFile());
        env_.unset("SSL_CERT_DIR");
    }

    std::string caFile() const { return dir_ / "ca.pem"; }
    std::string hostsFile() const { return dir_ / "hosts"; }

    // A resolver that reads only our hosts file.
    poll::Resolver& resolver() {
        if (!resolver_) {
            auto started = poll::Resolver::start({.hostsFileOnly = true});
            EXPECT_TRUE(started);
            resolver_ = std::move(*started);
        }
        return *resolver_;
    }

    PostRequest request(const std::string& url) {
        PostRequest req;
        req.url = url;
        req.contentType = "application/json";
        req.body = R"({"a":1})";
        req.timeout = 5s;
        req.resolver = &resolver();
        return req;
    }

    TempDir dir_;
    ScopedEnv env_;
    TestAuthority ca_;
    std::unique_ptr<poll::Resolver> resolver_;
};

TEST_F(HttpsClient, PostsOverHttpsAndHttpAndReturnsTheAnswer) {
    TestReceiver secure(ca_.issue({"localhost", "receiver.test"}, {"127.0.0.1"}));
    TestReceiver plain(std::nullopt);
    secure.setAnswer({.status = 503, .body = "busy", .contentType = "text/plain"});
    plain.setAnswer({.status = 201, .body = R"({"id":7})"});
    struct Case {
        std::string url;
        TestReceiver* receiver;
        std::string host;        // the Host header
        std::string serverName;  // SNI
        int status;
        std::string body;
    };
    const std::string port = std::to_string(secure.port());
    const Case cases[] = {
        {secure.url() + "/hook/a?b=c", &secure, "127.0.0.1:" + port, "", 503, "busy"},
        {"https://receiver.test:" + port + "/x", &secure, "receiver.test:" + port, "receiver.test", 503, "busy"},
        {plain.url() + "/p", &plain, "127.0.0.1:" + std::to_string(plain.port()), "", 201, R"({"id":7})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t before = c.receiver->requests().size();
        auto req = request(c.url);
        req.headers = {{"Title", "Offline"}, {"Priority", "4"}};
        const auto reply = post(req);
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);

        ASSERT_TRUE(c.receiver->waitFor(before + 1, 5s));
        const auto got = c.receiver->requests().back();
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.target, c.url.substr(c.url.find('/', 8)));
        EXPECT_EQ(got.header("Host"), c.host);
        EXPECT_EQ(got.header("Content-Type"), "application/json");
        EXPECT_EQ(got.header("Content-Length"), "7");
        EXPECT_EQ(got.header("Title"), "Offline");
        EXPECT_EQ(got.header("Priority"), "4");
        EXPECT_EQ(got.header("Authorization"), "");
        EXPECT_EQ(got.body, R"({"a":1})");
        EXPECT_EQ(got.serverName, c.serverName);
    }
}

TEST_F(HttpsClient, SendsTheUserOfTheUrlAsBasicAuthorization) {
    TestReceiver plain(std::nullopt);
    const std::string url = "http://alice:p%40ss@127.0.0.1:" + std::to_string(plain.port()) + "/topic";
    const auto reply = post(request(url));
    ASSERT_TRUE(reply) << reply.error().text();
    ASSERT_TRUE(plain.waitFor(1, 5s));
    EXPECT_EQ(plain.requests()[0].header("Authorization"), "Basic YWxpY2U6cEBzcw==");  // alice:p@ss
    EXPECT_EQ(plain.requests()[0].target, "/topic");
}

TEST_F(HttpsClient, RefusesACertificateThatIsNotForTheHostOrNotFromATrustedAuthority) {
    TestAuthority stranger("Some Other CA");
    struct Case {
        std::string name;
        KeyAndCertificate identity;
        std::string host;  // in the URL
        std::string trust;  // SSL_CERT_FILE; "" for the system's authorities
        std::string why;
    };
    const std::string strangerFile = dir_ / "stranger.pem";
    stranger.writeCertificate(strangerFile);
    const Case cases[] = {
        {"the system's authorities do not know ours", ca_.issue({"localhost"}, {"127.0.0.1"}), "127.0.0.1", "",
         "certificado recusado: emitido por uma autoridade desconhecida"},
        {"another authority", stranger.issue({"localhost"}, {"127.0.0.1"}), "127.0.0.1", caFile(),
         "certificado recusado: emitido por uma autoridade desconhecida"},
        {"trusted, but for another address", ca_.issue({"localhost"}, {"127.0.0.2"}), "127.0.0.1", caFile(),
         "certificado recusado: emitido para outro nome, não para 127.0.0.1"},
        {"trusted, but for another name", ca_.issue({"other.test"}, {"127.0.0.1"}), "receiver.test", caFile(),
         "certificado recusado: emitido para outro nome, não para receiver.test"},
        {"trusted through the file named", ca_.issue({"receiver.test"}, {}), "receiver.test", caFile(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.trust.empty()) {
            env_.unset("SSL_CERT_FILE");
        } else {
            env_.set("SSL_CERT_FILE", c.trust);
        }
        TestReceiver receiver(c.identity);
        const std::string url = "https://" + c.host + ":" + std::to_string(receiver.port()) + "/secret-path-1234";
        const auto reply = post(request(url));
        if (c.why.empty()) {
            ASSERT_TRUE(reply) << reply.error().text();
            EXPECT_EQ(reply->status, 200);
            continue;
        }
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().is(std::errc::permission_denied)) << reply.error().text();
        EXPECT_EQ(reply.error().text(),
                  "https://" + c.host + ":" + std::to_string(receiver.port()) + "/…1234: " + c.why);
        EXPECT_TRUE(receiver.requests().empty());
        EXPECT_TRUE(corvane::testing::eventually([&] { return receiver.failedHandshakes() == 1; }));
    }
}

TEST_F(HttpsClient, ReportsAnAuthorityFileThatCannotBeRead) {
    TestReceiver receiver(ca_.issue({"localhost"}, {"127.0.0.1"}));
    const std::string empty = dir_ / "empty.pem";
    std::ofstream(empty).flush();
    for (const std::string& file : {std::string(dir_ / "missing.pem"), empty}) {
        SCOPED_TRACE(file);
        env_.set("SSL_CERT_FILE", file);
        const auto reply = post(request(receiver.url() + "/"));
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().is(std::errc::no_such_file_or_directory));
        EXPECT_NE(reply.error().text().find("SSL_CERT_FILE (" + file + ")"), std::string::npos)
            << reply.error().text();
    }
}

TEST_F(HttpsClient, FailsWithTheReasonWhenNoAnswerComes) {
    // A port nothing listens on: taken from the system, then given back.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    const std::string closedPort = std::to_string(ntohs(addr.sin_port));
    ::close(probe);

    // A server that speaks plain HTTP to whatever comes, TLS included.
    const int plainFd = ::socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_port = 0;
    size = sizeof addr;
    ASSERT_EQ(::bind(plainFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(plainFd, 4), 0);
    ASSERT_EQ(::getsockname(plainFd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    const std::string plainPort = std::to_string(ntohs(addr.sin_port));
    std::thread plain([plainFd] {
        const int fd = ::accept(plainFd, nullptr, nullptr);
        if (fd < 0) return;
        const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] const auto n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    });
    struct Case {
        std::string url;
        std::errc code;
        std::string text;
    };
    const Case cases[] = {
        {"https://127.0.0.1:" + closedPort + "/secret-path-1234", std::errc::connection_refused,
         "https://127.0.0.1:" + closedPort + "/…1234: conexão recusada"},
        // TLS spoken to a server that speaks plain HTTP.
        {"https://127.0.0.1:" + plainPort + "/secret-path-1234", std::errc::protocol_error,
         "https://127.0.0.1:" + plainPort + "/…1234: falha na negociação TLS"},
        {"gopher://127.0.0.1/secret-path-1234", std::errc::invalid_argument,
         "…1234: endereço inválido: só http:// e https://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto reply = post(request(c.url));
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().is(c.code)) << reply.error().text();
        if (!c.text.empty()) {
            EXPECT_EQ(reply.error().text(), c.text);
        }
        EXPECT_EQ(reply.error().text().find("secret-path"), std::string::npos) << reply.error().text();
    }
    plain.join();
    ::close(plainFd);
    const auto unknown = post(request("https://nowhere.test/x"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "https://nowhere.test/…: nome não encontrado");
}

TEST_F(HttpsClient, ResolvesANameWithAResolverOfItsOwnWhenGivenNone) {
    TestReceiver receiver(ca_.issue({"receiver.test"}));
    auto req = request("https://receiver.test:" + std::to_string(receiver.port()) + "/");
    req.resolver = nullptr;
    const auto reply = post(req);
    ASSERT_TRUE(reply) << reply.error().text();
    ASSERT_TRUE(receiver.waitFor(1, 5s));
    EXPECT_EQ(receiver.requests()[0].serverName, "receiver.test");
}

TEST_F(HttpsClient, GivesUpAtTheTimeLimitWhereverTheExchangeStands) {
    // A server that answers late, and one that accepts the connection but
    // never speaks (its handshake never ends).
    TestReceiver late(ca_.issue({"localhost"}, {"127.0.0.1"}));
    late.setAnswer({.delay = 10s});
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &size), 0);

    for (const std::string& url : {late.url() + "/", "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"}) {
        SCOPED_TRACE(url);
        auto req = request(url);
        req.timeout = 400ms;
        const auto start = std::chrono::steady_clock::now();
        const auto reply = post(req);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().is(std::errc::timed_out)) << reply.error().text();
        EXPECT_TRUE(reply.error().text().ends_with(": tempo esgotado")) << reply.error().text();
        EXPECT_GE(took, 390ms);
        EXPECT_LT(took, corvane::testing::scaledLimit(1500ms));
    }
    ::close(silent);
    EXPECT_EQ(late.requests().size(), 1u);
}

}  // namespace
}  // namespace corvane::monitor::notify
