/*
 * Runs a small HTTP or HTTPS server inside the test program, with a certificate authority to issue
 * its identity. TestAuthority signs server certificates and returns them as PEM text; TestReceiver
 * takes one, or none for plain HTTP, and listens on a loopback address. An acceptor thread gives
 * each connection a worker, which reads one request, records it and sends the current answer. The
 * threads and the test share state under one mutex, with one condition variable to announce
 * changes. stop(), also called by the destructor, joins the threads before that state is freed.
 */
#include "test_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace corvane::testing {

namespace {

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so that a later
// failure does not show a stale one.
[[noreturn]] void opensslFailed(const std::string& what) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error("test TLS: " + what + ": " + text);
}

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) opensslFailed("EVP_EC_gen");
    return key;
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context supplies the certificates from which "hash" and "keyid" are worked out, so
// the subject's key, and the issuer's key identifier if it is referred to, must be set before this
// call.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) opensslFailed("extension " + value);
    // X509_add_ext stores a copy, so this one is still ours to free; -1 appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// The result has no issuer, extensions or signature yet; the caller adds them, and signs last.
CertPtr newCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
    CertPtr cert(X509_new());
    if (!cert) opensslFailed("X509_new");
    // The version field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until two days from now, so a slightly slow clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    return cert;
}

std::string certificateText(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) opensslFailed("PEM_write_bio_X509");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(n));
}

std::string keyText(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        opensslFailed("PEM_write_bio_PrivateKey");
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    // Changes ASCII letters only, independent of the locale, which is enough to compare HTTP
    // header names.
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return out;
}

std::string reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        // Any other number still gives a well-formed status line, for example "HTTP/1.1 418
        // Status".
        default: return "Status";
    }
}

}  // namespace

struct TestAuthority::Impl {
    KeyPtr key;
    CertPtr cert;
    std::string pem;
    // The authority's own certificate has serial 1, so issued ones count from 2. It is mutable
    // because issue() is const but must not repeat a serial under the same issuer.
    mutable long serial = 2;
};

TestAuthority::TestAuthority(std::string commonName) : impl_(std::make_unique<Impl>()) {
    impl_->key = newKey();
    impl_->cert = newCertificate(impl_->key.get(), commonName, 1);
    X509* cert = impl_->cert.get();
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    // The signature covers the names and extensions, so it must come after all of them.
    if (X509_sign(cert, impl_->key.get(), EVP_sha256()) == 0) opensslFailed("X509_sign (CA)");
    impl_->pem = certificateText(cert);
}

TestAuthority::~TestAuthority() = default;

const std::string& TestAuthority::certificatePem() const { return impl_->pem; }

void TestAuthority::writeCertificate(const std::string& file) const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << impl_->pem;
    // Flushing here brings out a write error that would go unnoticed if the destructor did the
    // flushing.
    if (!out.flush()) throw std::runtime_error("test TLS: cannot write " + file);
}

KeyAndCertificate TestAuthority::issue(const std::vector<std::string>& dnsNames,
                                       const std::vector<std::string>& ipAddresses) const {
    KeyPtr key = newKey();
    // The common name is the first DNS name, else the first IP address, else "server".
    const std::string commonName = dnsNames.empty() ? (ipAddresses.empty() ? "server" : ipAddresses[0]) : dnsNames[0];
    CertPtr cert = newCertificate(key.get(), commonName, impl_->serial++);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
    addExtension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
    // Copies the key identifier that the constructor gave the authority's certificate; "always"
    // makes this fail if there is none.
    addExtension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
    std::string names;
    for (const auto& name : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& address : ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + address;
    if (!names.empty()) addExtension(cert.get(), impl_->cert.get(), NID_subject_alt_name, names);
    if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) == 0) opensslFailed("X509_sign");
    return {certificateText(cert.get()), keyText(key.get())};
}

// Compares names without regard to case and returns the first match. A missing header and one with
// an empty value both give "".
std::string ReceivedRequest::header(std::string_view name) const {
    const std::string wanted = lowerCase(name);
    for (const auto& [key, value] : headers) {
        if (lowerCase(key) == wanted) return value;
    }
    return {};
}

struct TestReceiver::Impl {
    // Null means plain HTTP. This and the next three fields are set before the acceptor starts and
    // not changed afterwards, so threads read them without the lock.
    SSL_CTX* ctx = nullptr;
    int listenFd = -1;
    std::string address;
    std::uint16_t port = 0;
    std::thread acceptor;

    mutable std::mutex m;
    // Notified for a new request, a finished connection and a stop. Waiters with different
    // conditions share it, so each must wait with its own predicate.
    mutable std::condition_variable changed;
    bool stopping = false;                  // guarded by m
    Answer answer;                          // guarded by m
    std::vector<ReceivedRequest> received;  // guarded by m
    std::size_t handshakeFailures = 0;      // guarded by m
    std::set<int> open;                     // connections, guarded by m
    // Threads that have finished stay here until stop() joins them.
    std::vector<std::thread> workers;       // guarded by m

    // Also frees the context when the TestReceiver constructor throws after creating it.
    ~Impl() {
        if (ctx != nullptr) SSL_CTX_free(ctx);
    }

    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            // accept4 blocks without the lock, but the stop check and the registration of the
            // connection happen under one hold of it. So either stop() finds the descriptor in
            // `open` and shuts it down, or this loop sees `stopping` and closes it.
            std::lock_guard lock(m);
            if (stopping) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd < 0) {
                // These errors concern a signal or a single connection attempt; others end the
                // loop.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            // A client that stalls must not keep a worker forever.
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            open.insert(fd);
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads and writes over TLS when there is a session, else the socket.
    struct Connection {
        int fd;
        SSL* ssl;
        long read(char* into, std::size_t size) {
            if (ssl == nullptr) return ::read(fd, into, size);
            const int n = SSL_read(ssl, into, static_cast<int>(size));
            // A closed session and an error both become -1. A plain socket gives 0 at its end, so
            // callers test for n <= 0.
            return n > 0 ? n : -1;
        }
        bool write(const std::string& bytes) {
            std::size_t done = 0;
            // A single write may take only part of the bytes, so it goes on from `done` until all
            // are sent.
            while (done < bytes.size()) {
                const long n = ssl == nullptr ? ::write(fd, bytes.data() + done, bytes.size() - done)
                                              : SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
            }
            return true;
        }
    };

    void serve(int fd) {
        SSL* ssl = nullptr;
        if (ctx != nullptr) {
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            // A client that refuses the certificate breaks off the handshake, so it is counted
            // here and leaves no request.
            if (SSL_accept(ssl) != 1) {
                ERR_clear_error();
                SSL_free(ssl);
                finish(fd, true);
                return;
            }
        }
        Connection conn{fd, ssl};
        ReceivedRequest request;
        if (ssl != nullptr) {
            const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            // The name belongs to the session, so it is copied. It is null when the client sent
            // none, as is usual when connecting to a bare IP address.
            request.serverName = sni != nullptr ? sni : "";
        }
        // An incomplete or malformed request is neither recorded nor answered; the connection is
        // just closed.
        if (readRequest(conn, request)) {
            Answer reply;
            {
                std::unique_lock lock(m);
                received.push_back(request);
                // The answer is copied under the lock, so a later setAnswer() does not change a
                // reply already being delayed.
                reply = answer;
                changed.notify_all();
                // The request was announced before this delay, so waitFor() can return while the
                // client still waits. The wait releases the lock, and its predicate lets only a
                // stop cut the delay short, not other notifications.
                changed.wait_for(lock, reply.delay, [this] { return stopping; });
            }
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
            if (!reply.contentType.empty()) out += "Content-Type: " + reply.contentType + "\r\n";
            out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
            out += reply.body;
            conn.write(out);
        }
        if (ssl != nullptr) {
            // The closing alert goes out through the socket, so the session must end before
            // finish() closes the descriptor. SSL_free leaves it open, since SSL_set_fd does not
            // pass on ownership.
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ERR_clear_error();
        finish(fd, false);
    }

    void finish(int fd, bool handshakeFailed) {
        std::lock_guard lock(m);
        if (handshakeFailed) ++handshakeFailures;
        // Erasing and closing under one lock keeps stop() from shutting down a descriptor number
        // that the system has already given to something else.
        open.erase(fd);
        ::close(fd);
        changed.notify_all();
    }

    // A request framed by Content-Length, the only way the agent sends one.
    static bool readRequest(Connection& conn, ReceivedRequest& request) {
        std::string data;
        char chunk[4096];
        std::size_t headEnd = std::string::npos;
        // Searches all the data after each read, so a blank line split between two reads is still
        // found.
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            const long n = conn.read(chunk, sizeof chunk);
            // The 1 MiB limit is tested before the new chunk is added, so the data can pass it by
            // at most one chunk.
            if (n <= 0 || data.size() > (1 << 20)) return false;
            data.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string head = data.substr(0, headEnd);
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const auto space1 = requestLine.find(' ');
        // For "POST /v1/events HTTP/1.1" the spaces are at 4 and 15, so the target is the 10
        // characters from position 5. Without a first space this search starts again at 0, and the
        // check below rejects the line.
        const auto space2 = requestLine.find(' ', space1 + 1);
        if (space1 == std::string::npos || space2 == std::string::npos) return false;
        request.method = requestLine.substr(0, space1);
        request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
        // lineEnd is where the previous line ended. The last header has no line break after it in
        // `head`, so the search gives npos, the line takes the rest and the loop ends. It is npos
        // from the start when there are no headers.
        while (lineEnd != std::string::npos && lineEnd < head.size()) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            while (!value.empty() && value.back() == ' ') value.pop_back();
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        const std::string length = request.header("content-length");
        const std::size_t want = length.empty() ? 0 : std::stoul(length);
        // Reads for the head may already have brought part of the body; it starts after the four
        // characters of the blank line.
        request.body = data.substr(headEnd + 4);
        while (request.body.size() < want) {
            const long n = conn.read(chunk, sizeof chunk);
            // The client ended before sending the promised length, so the request does not count.
            if (n <= 0) return false;
            request.body.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
};

TestReceiver::TestReceiver(std::optional<KeyAndCertificate> identity, std::string address, std::uint16_t port)
    : impl_(std::make_shared<Impl>()) {
    // An answer written after the client gave up must not end the test
    // program: OpenSSL writes with write(2), which raises SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    if (identity) {
        impl_->ctx = SSL_CTX_new(TLS_server_method());
        if (impl_->ctx == nullptr) opensslFailed("SSL_CTX_new");
        // The BIOs read straight from the PEM strings without copying, so `identity` must outlive
        // them.
        BioPtr certBio(BIO_new_mem_buf(identity->certificatePem.data(), static_cast<int>(identity->certificatePem.size())));
        CertPtr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
        BioPtr keyBio(BIO_new_mem_buf(identity->keyPem.data(), static_cast<int>(identity->keyPem.size())));
        KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
        // The context takes its own references, so `cert` and `key` may go at the end of the
        // block. The certificate is set first, so that setting the key also checks that the two
        // belong together.
        if (!cert || !key || SSL_CTX_use_certificate(impl_->ctx, cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(impl_->ctx, key.get()) != 1) {
            opensslFailed("server certificate");
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        throw std::runtime_error("test receiver: not an IPv4 address: " + address);
    }
    if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
        throw std::runtime_error("test receiver: only loopback addresses: " + address);
    }
    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With port 0 the system picks a free port; getsockname writes it back into `addr`, from which
    // port() and url() get it.
    socklen_t size = sizeof addr;
    if (impl_->listenFd < 0 || ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listenFd, 64) != 0 ||
        ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        // The text is taken before close(), which may change errno.
        const std::string why = std::strerror(errno);
        if (impl_->listenFd >= 0) ::close(impl_->listenFd);
        throw std::runtime_error("test receiver: cannot listen on " + address + ": " + why);
    }
    impl_->address = address;
    impl_->port = ntohs(addr.sin_port);
    // Started last, when the fields it reads are set. The raw pointer stays valid because stop()
    // joins the thread before impl_ goes.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

TestReceiver::~TestReceiver() { stop(); }

std::uint16_t TestReceiver::port() const { return impl_->port; }

std::string TestReceiver::url() const {
    // The host is the bare address, so a client that checks it needs a certificate issued for that
    // IP address.
    return std::string(impl_->ctx != nullptr ? "https://" : "http://") + impl_->address + ":" +
           std::to_string(impl_->port);
}

void TestReceiver::setAnswer(Answer answer) {
    std::lock_guard lock(impl_->m);
    impl_->answer = std::move(answer);
}

std::vector<ReceivedRequest> TestReceiver::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->received;
}

// Counts every request since the start, not since this call: to wait for one more after the first,
// pass 2. Returns at once if enough have arrived, and false when the time runs out.
bool TestReceiver::waitFor(std::size_t count, std::chrono::milliseconds within) const {
    std::unique_lock lock(impl_->m);
    return impl_->changed.wait_for(lock, within, [&] { return impl_->received.size() >= count; });
}

std::size_t TestReceiver::failedHandshakes() const {
    std::lock_guard lock(impl_->m);
    return impl_->handshakeFailures;
}

void TestReceiver::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->m);
        // A second call, such as the destructor's after an explicit stop(), has nothing left to
        // do.
        if (impl_->stopping) return;
        impl_->stopping = true;
        impl_->changed.notify_all();
        // shutdown() wakes threads blocked on these sockets but keeps the descriptors reserved;
        // each is closed later, by its worker or, for the listening one, after the acceptor has
        // ended.
        for (const int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
        ::shutdown(impl_->listenFd, SHUT_RDWR);
    }
    // Only the acceptor adds workers, so once it has ended the list is final.
    impl_->acceptor.join();
    ::close(impl_->listenFd);
    {
        std::lock_guard lock(impl_->m);
        // Joined outside the lock, because each worker needs it in finish() before it can end.
        workers = std::move(impl_->workers);
    }
    for (auto& worker : workers) worker.join();
}

}  // namespace corvane::testing
