// One HTTP/1.1 POST over http or https, blocking the caller, for the senders
// of alerts. Certificates are checked against the system's authorities
// (/etc/ssl/certs and the distributions' bundle files), or only against
// the file $SSL_CERT_FILE and the folder $SSL_CERT_DIR name when either is
// set; the host name (sent as SNI) or address against the certificate.
// Addresses in these URLs can hold secrets (a bot's token in the path, a web
// hook's key in the path or query): no error text here ever holds more of
// them than redactUrl() shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace corvane::monitor::poll {
class Resolver;
}

namespace corvane::monitor::notify {

// "…" and the last four characters of `secret`; just "…" when it has fewer
// than eight, so that a mask never shows half a secret or more.
std::string maskSecret(std::string_view secret);

// The URL as it may be shown: scheme, host and port as they are; a user and
// password, the path and the query each masked ("https://h/…a1b2?…c3d4").
// A path of "/" alone stays. Text that is not a URL becomes its mask.
std::string redactUrl(std::string_view url);

struct Url {
    bool tls = false;        // https
    std::string userinfo;    // "user:password" as written, or ""
    std::string host;        // a name, or an address literal without brackets
    std::uint16_t port = 0;  // the scheme's default when the URL names none
    std::string target;      // path and query, "/" at least
};

// Fails with "endereço inválido: ..." and std::errc::invalid_argument; the
// text never repeats the URL.
Expected<Url> parseUrl(std::string_view url);

struct PostRequest {
    std::string url;
    // How the URL appears in error texts; redactUrl(url) when empty.
    std::string shownAs;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Host, Content-*
    std::string body;
    // For the whole exchange: resolving, connecting, the TLS handshake,
    // sending and the answer.
    std::chrono::milliseconds timeout{10000};
    // Resolves a host name; when null, one is started for this request alone.
    poll::Resolver* resolver = nullptr;
};

struct PostReply {
    int status = 0;
    std::string reason;
    // At most 64 KiB; what arrived when the answer broke off after its head.
    std::string body;
};

// The server's answer, whatever its status. Failures (texts in pt-BR, the
// shown URL first) and their codes:
//   "endereço inválido: ..."                   invalid_argument
//   "nome não encontrado" and other resolver failures (the resolver's)
//   "conexão recusada"                         connection_refused
//   "tempo esgotado"                           timed_out
//   "conexão reiniciada", "endereço inalcançável", "falha de rede"
//   "certificado recusado: ..."                permission_denied (the
//       certificate is not from a trusted authority, is for another host,
//       has expired, ...)
//   "falha na negociação TLS"                  protocol_error
//   "sem resposta do servidor"                 no_message_available
//   "certificados das autoridades ilegíveis"   no_such_file_or_directory
Expected<PostReply> post(const PostRequest& request);

}  // namespace corvane::monitor::notify
