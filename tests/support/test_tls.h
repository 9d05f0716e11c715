// HTTPS on loopback for tests of what the agent sends out: a certificate
// authority made at test time (never trusted by the system), server
// certificates it signs, and a receiver that records every request and
// answers as the test says. Written with OpenSSL and plain sockets, apart
// from the agent's own HTTP code, so that it judges that code rather than
// sharing its mistakes.
//
//   TestAuthority ca;
//   ca.writeCertificate(dir / "ca.pem");            // for SSL_CERT_FILE
//   TestReceiver hook(ca.issue({"localhost"}, {"127.0.0.1"}));
//   hook.setAnswer({.status = 204, .body = ""});
//   ... send to hook.url() + "/hook" ...
//   ASSERT_TRUE(hook.waitFor(1, 5s));
//   hook.requests()[0].body
//
// Setup failures (OpenSSL, sockets) throw std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

struct KeyAndCertificate {
    std::string certificatePem;
    std::string keyPem;
};

class TestAuthority {
public:
    // A new authority (P-256 key), valid from an hour ago for two days.
    explicit TestAuthority(std::string commonName = "Corvane Test CA");
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    const std::string& certificatePem() const;
    // Writes certificatePem() to `file` (replacing it).
    void writeCertificate(const std::string& file) const;
    // A server certificate for these DNS names and IP addresses (its
    // subjectAltName), signed by this authority.
    KeyAndCertificate issue(const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ipAddresses = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct ReceivedRequest {
    std::string method;
    std::string target;                                        // "/bot123:abc/sendMessage"
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;
    std::string serverName;  // the TLS SNI the client sent; "" for none or plain HTTP

    // The first value of the header, its name matched without regard to
    // case; "" when there is none.
    std::string header(std::string_view name) const;
};

// What the receiver answers each request with.
struct Answer {
    int status = 200;
    std::string body = R"({"ok":true})";
    std::string contentType = "application/json";
    // Waits this long after the request before answering (the request is
    // recorded at once); a stop cuts the wait short.
    std::chrono::milliseconds delay{0};
};

class TestReceiver {
public:
    // Listens on `address`:`port` (0: a port the system picks; a fixed one
    // is opened with SO_REUSEADDR, so a receiver stopped and started again
    // on it plays a server that was down). Ignores SIGPIPE from then on, in
    // the whole test program. With `identity`, speaks HTTPS
    // with that certificate; without, plain HTTP. Each connection carries
    // one request and is closed after the answer.
    explicit TestReceiver(std::optional<KeyAndCertificate> identity, std::string address = "127.0.0.1",
                          std::uint16_t port = 0);
    ~TestReceiver();  // stop()
    TestReceiver(const TestReceiver&) = delete;
    TestReceiver& operator=(const TestReceiver&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>" (http for plain), no slash at the end.
    std::string url() const;

    // The answer to every request from now on.
    void setAnswer(Answer answer);
    // Every complete request so far, in order of arrival.
    std::vector<ReceivedRequest> requests() const;
    // True once at least `count` requests have arrived, false when `within`
    // passed first.
    bool waitFor(std::size_t count, std::chrono::milliseconds within) const;
    // TLS handshakes that failed, e.g. because the client refused the
    // certificate.
    std::size_t failedHandshakes() const;

    // Stops listening and closes every connection; waits for its threads.
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::testing
