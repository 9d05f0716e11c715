// The only file of the senders that sees Beast, Asio and OpenSSL: the
// exchange runs as one coroutine on an event loop of its own, on the
// caller's thread, with one deadline for every step.
#include "monitor/notify/https_client.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <sys/stat.h>

#include "monitor/poll/resolver.h"

namespace corvane::monitor::notify {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Sends one HTTP POST and gives back either the server's reply or an error whose text starts with
// the URL in its showable form. post() parses the URL; postTo() resolves the host, prepares TLS
// and the certificate checks when the scheme asks for them, and hands the stream to run(), which
// drives the exchange() coroutine to its end. One deadline, taken before resolving, is passed down
// through all of them. Only the one-time start of OpenSSL outlives a call: the event loop, TLS
// context and connection are built anew for each.
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr std::size_t kMaxHead = 16 * 1024;

// Where distributions keep their bundle of trusted authorities; the folder
// /etc/ssl/certs (hashed names) is read as well.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",      // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",        // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                  // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
};
constexpr const char* kCertificateFolder = "/etc/ssl/certs";

// The code sits in the wrapped cause, so a caller can tell failures apart by std::errc while the
// user reads `text`.
Error failure(const std::string& text, std::errc code, std::string_view detail = {}) {
    return Error::wrap(text, Error::fromCode(std::make_error_code(code), detail));
}

Error invalidUrl(const char* why) {
    return failure(std::string("endereço inválido: ") + why, std::errc::invalid_argument);
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a digit that isHex() accepted. Setting bit 0x20 turns an upper-case letter into its
// lower-case form: 'F' (0x46) becomes 'f' (0x66), which gives 5 + 10 = 15.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Replaces each %XX by its byte: "user%40x" becomes "user@x". A "%" without two hex digits after
// it is copied as it stands, so no input makes this fail.
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Standard base64 with padding, for the Basic credentials. Three bytes make 24 bits, cut into four
// groups of six: "a:b" (61 3A 62) gives 24, 19, 41, 34, which is "YTpi".
std::string base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter: where char is signed, a byte of 0x80 or more would be negative and
        // spoil the bits of its neighbours.
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += kDigits[(n >> 6) & 63];
        out += kDigits[n & 63];
    }
    // One or two bytes are left over. The missing ones count as zero bits and their digits become
    // "=": "a:" gives "YTo=", and a single byte ends in "==".
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::uint16_t defaultPort(bool tls) { return tls ? 443 : 80; }

// Url::host holds an IPv6 address without brackets, and parseUrl() lets no other host contain a
// colon. The brackets go back on here, so that "::1" with port 8080 reads "[::1]:8080" and not as
// one longer address.
std::string hostForUrl(const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// The port is named only when it differs from the scheme's default: "h" for https on 443, "h:8443"
// otherwise. redactUrl() shows the same form.
std::string hostHeader(const Url& url) {
    std::string out = hostForUrl(url.host);
    if (url.port != defaultPort(url.tls)) out += ":" + std::to_string(url.port);
    return out;
}

// Error::wrap puts the cause where the format says "%w"; a URL shown in the
// format must not say it by chance.
std::string asFormatText(std::string text) {
    // "/a%wb" becomes "/a%25wb". The search goes on three characters further, past the "%25" just
    // written.
    for (std::size_t at = text.find("%w"); at != std::string::npos; at = text.find("%w", at + 3)) {
        text.replace(at, 1, "%25");
    }
    return text;
}

// Maps a failed network step to a text and a std::errc. Beast's own timer and the early end of a
// stream have no errno value, so they are compared first; other library errors keep their message
// as detail, and only then is the value read as an errno.
Error transportError(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return failure("tempo esgotado", std::errc::timed_out);
    if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
        return failure("sem resposta do servidor", std::errc::no_message_available);
    }
    // Outside these two categories the number is not an errno, and the switch below would take it
    // for an unrelated socket error.
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) {
        return failure("falha de rede", std::errc::io_error, ec.message());
    }
    // Asio reports socket failures as errno values.
    const std::error_code code(ec.value(), std::generic_category());
    switch (ec.value()) {
        case ECONNREFUSED:
            return Error::wrap("conexão recusada", Error::fromCode(code, ""));
        case ETIMEDOUT:
            return Error::wrap("tempo esgotado", Error::fromCode(code, ""));
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
            return Error::wrap("conexão reiniciada", Error::fromCode(code, ""));
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case EADDRNOTAVAIL:
            return Error::wrap("endereço inalcançável", Error::fromCode(code, ""));
        default:
            return Error::wrap("falha de rede", Error::fromCode(code, ""));
    }
}

// Expects a verify result other than X509_V_OK. The common causes get a text of their own, and the
// rest carry OpenSSL's wording in parentheses; the cause holds OpenSSL's wording in either case.
Error certificateError(long result, const std::string& host) {
    std::string why;
    switch (result) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            why = "emitido para outro nome, não para " + host;
            break;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            why = "emitido por uma autoridade desconhecida";
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            why = "expirado";
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            why = "ainda não vale";
            break;
        case X509_V_ERR_CERT_REVOKED:
            why = "revogado";
            break;
        default:
            why = std::string("inválido (") + X509_verify_cert_error_string(result) + ")";
            break;
    }
    return failure("certificado recusado: " + why, std::errc::permission_denied, X509_verify_cert_error_string(result));
}

// stat() follows symbolic links, so a link to a regular file counts as one. A missing or
// unreachable path is false.
bool isFile(const char* path) {
    struct stat st{};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const char* path) {
    struct stat st{};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The authorities to trust: the file $SSL_CERT_FILE and the folder
// $SSL_CERT_DIR when either is set, else the system's. OpenSSL's own default
// is the folder of the machine the agent was built on, which other
// distributions do not have.
Error loadAuthorities(SSL_CTX* ctx) {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* folder = std::getenv("SSL_CERT_DIR");
    // A variable that is set but empty counts as not set, so the system's authorities are used
    // then.
    const bool named = (file != nullptr && *file != '\0') || (folder != nullptr && *folder != '\0');
    Error result;
    if (named) {
        // Both may be named, and then both are loaded. A file that cannot be loaded ends it before
        // the folder is tried, and there is no falling back to the system's bundles.
        if (file != nullptr && *file != '\0' && SSL_CTX_load_verify_locations(ctx, file, nullptr) != 1) {
            result = failure(std::string("certificados das autoridades ilegíveis em SSL_CERT_FILE (") + file + ")",
                             std::errc::no_such_file_or_directory);
        } else if (folder != nullptr && *folder != '\0' && SSL_CTX_load_verify_locations(ctx, nullptr, folder) != 1) {
            result = failure(std::string("certificados das autoridades ilegíveis em SSL_CERT_DIR (") + folder + ")",
                             std::errc::no_such_file_or_directory);
        }
        // OpenSSL keeps failures in a queue per thread. An entry left here could be taken for the
        // failure of a later TLS call on this thread.
        ERR_clear_error();
        return result;
    }
    bool any = false;
    // The first bundle that loads ends the search; a path that is missing or does not load just
    // passes on to the next.
    for (const char* bundle : kBundles) {
        if (isFile(bundle) && SSL_CTX_load_verify_locations(ctx, bundle, nullptr) == 1) {
            any = true;
            break;
        }
    }
    // The folder adds to the bundle and is also enough alone. OpenSSL looks into it by hashed name
    // during verification, so whether it exists is tested here first.
    if (isFolder(kCertificateFolder) && SSL_CTX_load_verify_locations(ctx, nullptr, kCertificateFolder) == 1) {
        any = true;
    }
    ERR_clear_error();
    if (!any) {
        result = failure(std::string("certificados das autoridades ilegíveis: nada em ") + kCertificateFolder,
                         std::errc::no_such_file_or_directory);
    }
    return result;
}

// Answers the address as text. It blocks on a future that the resolver's callback fills, and waits
// no longer than the deadline of the whole exchange.
Expected<std::string> resolveHost(const std::string& host, poll::Resolver* resolver,
                                  SteadyClock::time_point deadline) {
    if (poll::isAddressLiteral(host)) return host;
    // Owns the resolver started for this call alone, and must live until the answer is in. It
    // stays empty when the caller lent one.
    std::unique_ptr<poll::Resolver> own;
    if (resolver == nullptr) {
        auto started = poll::Resolver::start();
        if (!started) return fail(started.error());
        own = std::move(*started);
        resolver = own.get();
    }
    // Shared with the callback, because an answer can come after the wait below has given up and
    // this function has returned; the callback's own share keeps the promise alive for it.
    auto promise = std::make_shared<std::promise<Expected<std::string>>>();
    auto answer = promise->get_future();
    resolver->resolve(host, [promise](Expected<std::string> address) { promise->set_value(std::move(address)); });
    if (answer.wait_until(deadline) != std::future_status::ready) {
        return fail(failure("tempo esgotado", std::errc::timed_out));
    }
    return answer.get();
}

// Builds the message from a URL that parseUrl() accepted. The number 11 is Beast's way of writing
// HTTP/1.1.
bhttp::request<bhttp::string_body> makeRequest(const Url& url, const PostRequest& request) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, url.target, 11};
    req.set(bhttp::field::host, hostHeader(url));
    req.set(bhttp::field::user_agent, "corvane-monitor");
    if (!request.contentType.empty()) req.set(bhttp::field::content_type, request.contentType);
    // The user and password are written percent-encoded in the URL, but Basic takes the plain
    // bytes, so they are decoded first: "u%40x:pw" is sent as the base64 of "u@x:pw".
    if (!url.userinfo.empty()) req.set(bhttp::field::authorization, "Basic " + base64(percentDecoded(url.userinfo)));
    // insert() adds a field beside one of the same name, where set() would replace it. A caller
    // that repeats a field set above therefore sends it twice.
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    req.body() = request.body;
    // Asks the server to close after its answer, as the connection serves one request only.
    req.keep_alive(false);
    // Works out Content-Length from the body, so it must come after the body is set.
    req.prepare_payload();
    return req;
}

// Runs connect, handshake (TLS only), write and read in order, and stops at the first failure
// before the head of the answer is in. The references must stay valid until the coroutine ends;
// run() sees to that by blocking its caller.
template <class Stream>
asio::awaitable<Expected<PostReply>> exchange(Stream& stream, const Url& url, asio::ip::tcp::endpoint endpoint,
                                              const PostRequest& request, SteadyClock::time_point deadline) {
    constexpr bool tls = !std::is_same_v<Stream, beast::tcp_stream>;
    // Makes each awaited step put its failure in `ec` instead of throwing. The next step
    // overwrites `ec`, so it has to be looked at before going on.
    const auto token = [](beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };
    beast::error_code ec;
    // The timer belongs to the tcp_stream at the bottom, also under TLS. It is set once to a point
    // in time, not a duration, so the steps share what is left instead of each starting afresh.
    auto& tcp = beast::get_lowest_layer(stream);
    tcp.expires_at(deadline);
    co_await tcp.async_connect(endpoint, token(ec));
    if (ec) co_return fail(transportError(ec));

    if constexpr (tls) {
        co_await stream.async_handshake(asio::ssl::stream_base::client, token(ec));
        if (ec) {
            // The verify result is asked before `ec`: a refused certificate makes the handshake
            // fail with a general TLS error, and only this value says why. When it is X509_V_OK,
            // the cause was the network, the deadline or the negotiation itself.
            const long verified = SSL_get_verify_result(stream.native_handle());
            ERR_clear_error();
            if (verified != X509_V_OK) co_return fail(certificateError(verified, url.host));
            if (ec == beast::error::timeout || ec.category() == boost::system::system_category()) {
                co_return fail(transportError(ec));
            }
            co_return fail(failure("falha na negociação TLS", std::errc::protocol_error, ec.message()));
        }
    }

    // Kept as a local of the coroutine because async_write works on it by reference until the
    // write is done.
    auto req = makeRequest(url, request);
    co_await bhttp::async_write(stream, req, token(ec));
    if (ec) co_return fail(transportError(ec));

    // Serves both reads below. Reading the head can also take in the first bytes of the body, and
    // these wait here for the second read.
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHead);
    parser.body_limit(kMaxBody);
    co_await bhttp::async_read_header(stream, buffer, parser, token(ec));
    if (ec) {
        if (ec == beast::error::timeout) co_return fail(transportError(ec));
        if (ec.category() == boost::system::system_category()) co_return fail(transportError(ec));
        // Whatever is neither the deadline nor a socket error lands here, such as a connection
        // closed before the head was whole or a head that is not valid HTTP.
        co_return fail(failure("sem resposta do servidor", std::errc::no_message_available, ec.message()));
    }
    PostReply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    reply.reason = std::string(parser.get().reason());
    // The status has arrived, and it is what counts: a body cut short, too
    // long or late is kept as far as it came.
    if (!parser.is_done()) co_await bhttp::async_read(stream, buffer, parser, token(ec));
    // Moved out of the parser, which is not used again.
    reply.body = std::move(parser.get().body());
    if (reply.body.size() > kMaxBody) reply.body.resize(kMaxBody);
    co_return reply;
}

// Turns the coroutine into a plain blocking call. The handler may hold `outcome` by reference
// because ioc.run() returns only when no work is left, while this frame still exists.
template <class Stream>
Expected<PostReply> run(asio::io_context& ioc, Stream& stream, const Url& url, const asio::ip::tcp::endpoint& endpoint,
                        const PostRequest& request, SteadyClock::time_point deadline) {
    std::optional<Expected<PostReply>> outcome;
    asio::co_spawn(ioc, exchange(stream, url, endpoint, request, deadline),
                   [&outcome](std::exception_ptr thrown, Expected<PostReply> result) {
                       // An exception takes the place of the result: `result` means something only
                       // when nothing was thrown.
                       if (!thrown) {
                           outcome = std::move(result);
                           return;
                       }
                       try {
                           std::rethrow_exception(thrown);
                       } catch (const std::exception& e) {
                           outcome = fail(failure("falha de rede", std::errc::io_error, e.what()));
                       }
                   });
    ioc.run();
    if (!outcome) return fail(failure("falha de rede", std::errc::io_error));
    return std::move(*outcome);
}

Expected<PostReply> postTo(const Url& url, const PostRequest& request) {
    // Taken before resolving, so a slow name lookup uses up the same allowance: with a timeout of
    // 10 s, a lookup of 3 s leaves 7 s for the rest.
    const auto deadline = SteadyClock::now() + request.timeout;
    auto address = resolveHost(url.host, request.resolver, deadline);
    if (!address) return fail(address.error());
    beast::error_code ec;
    const auto ip = asio::ip::make_address(*address, ec);
    if (ec) return fail(failure("endereço inválido", std::errc::invalid_argument, *address));
    const asio::ip::tcp::endpoint endpoint(ip, url.port);

    // Declared before the streams, which refer to it, so that it is destroyed after them.
    asio::io_context ioc;
    if (!url.tls) {
        beast::tcp_stream stream(ioc);
        return run(ioc, stream, url, endpoint, request, deadline);
    }

    // Before Asio starts OpenSSL: the machine's openssl.cnf may name
    // modules to load, and a statically linked program must not dlopen them.
    static const bool started = OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    if (!started) return fail(failure("falha ao iniciar o TLS", std::errc::not_enough_memory));
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // Rules out everything below TLS 1.2.
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    if (const Error loaded = loadAuthorities(ctx.native_handle())) return fail(loaded);
    // The context must be complete before the stream is made from it, since a connection takes
    // over its settings when created. Without verify_peer, a client goes on with the handshake
    // even when the certificate fails the check.
    ctx.set_verify_mode(asio::ssl::verify_peer);

    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    SSL* ssl = stream.native_handle();
    // Borrowed from the connection, not to be freed. The expected host or address has to be in it
    // before the handshake: a valid chain alone says nothing about whose certificate it is.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must fill its whole label: "*.example.com" still matches, "f*.example.com" does
    // not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (poll::isAddressLiteral(url.host)) {
        // An address is checked against the certificate's IP entries; SNI
        // carries names only.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1) {
            ERR_clear_error();
            return fail(failure("endereço inválido", std::errc::invalid_argument, url.host));
        }
    } else if (X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size()) != 1 ||
               SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) {
        ERR_clear_error();
        return fail(failure("endereço inválido: nome do servidor", std::errc::invalid_argument));
    }
    return run(ioc, stream, url, endpoint, request, deadline);
}

}  // namespace

std::string maskSecret(std::string_view secret) {
    // In UTF-8 the bytes 10xxxxxx continue a character, and any other byte starts one. Counting
    // only the starts makes the limits below count characters rather than bytes.
    const auto startsCharacter = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    std::size_t characters = 0;
    for (const char c : secret) characters += startsCharacter(c) ? 1 : 0;
    if (characters < 8) return "…";
    std::size_t at = secret.size();
    // Walks back to the start of the fourth character from the end, so the cut never falls inside
    // a character: "ação1234" has eight and becomes "…1234".
    for (int kept = 0; at > 0 && kept < 4;) {
        --at;
        if (startsCharacter(secret[at])) ++kept;
    }
    return "…" + std::string(secret.substr(at));
}

// Takes the text apart from the left: scheme, fragment, target, user and password, host, port.
// Each step works on what the one before left over, so their order matters.
Expected<Url> parseUrl(std::string_view text) {
    // Done first, for the whole text: a space or line break would otherwise reach the request line
    // or the Host field and split it. Characters outside ASCII have to come percent-encoded.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7f) return fail(invalidUrl("caracteres não permitidos"));
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
            return fail(invalidUrl("\"%\" fora de um código"));
        }
    }
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return fail(invalidUrl("falta http:// ou https://"));
    std::string scheme(text.substr(0, schemeEnd));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    Url url;
    if (scheme == "https") {
        url.tls = true;
    } else if (scheme != "http") {
        return fail(invalidUrl("só http:// e https://"));
    }
    std::string_view rest = text.substr(schemeEnd + 3);
    // A fragment is not sent to servers. It is cut before the authority's end is sought, so a "/"
    // inside it is not taken for the start of the path.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view target = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
    url.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);

    // The last "@" is the divider, so one inside the password stays there: "a@b:c@host" gives the
    // user part "a@b:c" and the host "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    std::string_view port;
    // An IPv6 address has colons of its own, so the port is sought only after the closing bracket.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(invalidUrl("falta \"]\""));
        url.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return fail(invalidUrl("porta inválida"));
        if (!after.empty()) port = after.substr(1);
        // Refuses a scope id such as "[fe80::1%25eth0]", which passes the "%" check above, and
        // also a name or an IPv4 address within brackets.
        if (url.host.find('%') != std::string::npos || !poll::isAddressLiteral(url.host) ||
            url.host.find(':') == std::string::npos) {
            return fail(invalidUrl("endereço IPv6 inválido"));
        }
    } else {
        const auto colon = authority.find(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        for (const char c : url.host) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '.' || c == '_';
            if (!allowed) return fail(invalidUrl("nome do servidor inválido"));
        }
    }
    if (url.host.empty()) return fail(invalidUrl("falta o nome do servidor"));
    url.port = defaultPort(url.tls);
    // "h:" with nothing after the colon keeps the default port.
    if (!port.empty()) {
        unsigned value = 0;
        for (const char c : port) {
            // Testing the value before it grows keeps it from overflowing, however many digits
            // follow: it is at most 65535 before a step and so at most 655359 after it. The last
            // digit's result is tested after the loop, where 70000 and 0 fail.
            if (c < '0' || c > '9' || value > 65535) return fail(invalidUrl("porta inválida"));
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return fail(invalidUrl("porta inválida"));
        url.port = static_cast<std::uint16_t>(value);
    }
    return url;
}

std::string redactUrl(std::string_view text) {
    const auto url = parseUrl(text);
    if (!url) return maskSecret(text);
    std::string out = url->tls ? "https://" : "http://";
    if (!url->userinfo.empty()) out += maskSecret(url->userinfo) + "@";
    out += hostHeader(*url);
    const auto question = url->target.find('?');
    const std::string path = url->target.substr(0, question);
    if (path == "/") {
        out += path;
    } else {
        out += "/" + maskSecret(std::string_view(path).substr(1));
    }
    if (question != std::string::npos) out += "?" + maskSecret(std::string_view(url->target).substr(question + 1));
    return out;
}

Expected<PostReply> post(const PostRequest& request) {
    // Prepared before parsing, so that a bad URL and a network failure both begin with it. The
    // caller's own text is used as given, without masking.
    const std::string shown = asFormatText(request.shownAs.empty() ? redactUrl(request.url) : request.shownAs);
    auto url = parseUrl(request.url);
    // Setting up the TLS context, among other steps, can throw. The exception becomes a network
    // error here, so that it gets the same prefix as the rest.
    Expected<PostReply> reply = url ? [&]() -> Expected<PostReply> {
        try {
            return postTo(*url, request);
        } catch (const std::exception& e) {
            return fail(failure("falha de rede", std::errc::io_error, e.what()));
        }
    }()
                                    : fail(url.error());
    // Only this "%w" may mark the cause's place, which is why `shown` went through asFormatText().
    if (!reply) return fail(Error::wrap(shown + ": %w", reply.error()));
    return reply;
}

}  // namespace corvane::monitor::notify
