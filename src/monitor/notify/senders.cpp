/*
 * Delivers one message to one channel over HTTP and reports how it went. send() and the function
 * made by senderUsing() both lead to sendThrough(), which picks Telegram or a web hook; that
 * sender builds a PostRequest, calls post() and judges the reply. An empty SendOutcome means
 * success; otherwise it holds an error and a flag telling whether the failure is permanent. What
 * the service said is shortened, has the channel's secrets masked and is added to the error text.
 * Nothing is retried here, and no state is kept between calls.
 */
#include "monitor/notify/senders.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include "common/json_string.h"
#include "monitor/notify/https_client.h"

namespace corvane::monitor::notify {

namespace {

constexpr const char* kTelegramApi = "https://api.telegram.org";
// What each service takes in one message, in characters.
constexpr std::size_t kTelegramLimit = 4096;
constexpr std::size_t kDiscordLimit = 2000;
// Bounds how much of a service's own words reasonGiven() passes on for an error text, in
// characters.
constexpr std::size_t kExcerptLimit = 200;

// UTF-8 continuation bytes have the form 10xxxxxx. In "…", the bytes E2 80 A6, E2 starts the
// character and the other two do not, so counting the starts counts code points.
bool startsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// `text` cut to at most `limit` characters, the cut marked with "…".
std::string clipped(std::string_view text, std::size_t limit) {
    // With limit 3, "abcd" reaches the count at 'c', finds 'd' after it and becomes "ab…", three
    // characters in all; "abc" finds nothing after 'c' and is returned whole. Cutting at i, where
    // a character starts, keeps multi-byte characters in one piece. The limit must be at least 1,
    // because the count is raised before it is compared.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!startsCharacter(text[i])) continue;
        if (++characters == limit) {
            // The limit's own character is "…" if more follow.
            std::size_t next = i + 1;
            while (next < text.size() && !startsCharacter(text[next])) ++next;
            if (next < text.size()) return std::string(text.substr(0, i)) + "…";
            return std::string(text);
        }
    }
    return std::string(text);
}

// Each secret (and each long piece of one) found in `text` replaced by its mask.
std::string scrubbed(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        // A piece this short would also match ordinary words and spoil the message.
        if (secret.size() < 4) continue;
        const std::string mask = maskSecret(secret);
        // The search goes on behind the mask just written, so the loop ends even if a mask
        // contains the secret it replaces.
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size())) {
            text.replace(at, secret.size(), mask);
        }
    }
    return text;
}

// The parts of a web hook's URL that may be its key: the user and password,
// the path, the query, and their longer pieces, which a server's answer
// might repeat alone.
std::vector<std::string> urlSecrets(const std::string& address) {
    std::vector<std::string> secrets;
    const auto url = parseUrl(address);
    // An address that cannot be parsed has no known parts, so the whole of it counts as secret.
    if (!url) return {address};
    if (!url->userinfo.empty()) secrets.push_back(url->userinfo);
    const std::string& target = url->target;
    // Without the leading slash, so that it is also found where an answer repeats the path without
    // it. A bare "/" adds nothing.
    if (target.size() > 1) secrets.push_back(target.substr(1));
    std::size_t start = 1;
    while (start < target.size()) {
        const auto end = target.find_first_of("/?&=", start);
        const std::string piece = target.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // For a target of "/api/webhooks/123/abcdefghij" the pieces "api" and "123" are too short
        // to stand alone, while "webhooks" and "abcdefghij" are added. The short ones are still
        // covered by the whole target above.
        if (piece.size() >= 8) secrets.push_back(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Longest first, so that a piece never splits the mask of the whole.
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return secrets;
}

// What a service said about a refusal: the "description", "message" or
// "error" of a JSON answer, else the answer's first line when it is text.
std::string reasonGiven(const std::string& body) {
    boost::system::error_code ec;
    // A body that is not JSON sets ec instead of throwing, and falls through to the first-line
    // rule below, as does JSON that is not an object.
    const auto value = boost::json::parse(body, ec);
    if (!ec && value.is_object()) {
        // The first key that holds a string wins, in this order. An object with none of them gives
        // an empty reason, which the callers leave out of their text.
        for (const char* key : {"description", "message", "error"}) {
            if (const auto* member = value.as_object().if_contains(key); member != nullptr && member->is_string()) {
                return clipped(std::string_view(member->as_string()), kExcerptLimit);
            }
        }
        return {};
    }
    // With no line break the search gives npos, and substr then takes the whole body.
    const std::string_view line = std::string_view(body).substr(0, body.find_first_of("\r\n"));
    if (line.empty() || line.front() == '<') return {};  // an HTML page says nothing short
    return clipped(line, kExcerptLimit);
}

// A permanent status is one that repeating the same request is not expected to change. 404 is
// permanent, and so is a redirect; 408 (timeout), 429 (too many requests) and 503 are not.
bool permanentStatus(int status) {
    return status >= 300 && status < 500 && status != 408 && status != 429;
}

// invalid_argument marks a request that is wrong in itself; other transport errors count as
// temporary.
SendOutcome transportFailure(const Error& error) {
    return {error, error.is(std::errc::invalid_argument)};
}

// The error code and the flag both come from permanentStatus(), so they agree: 403 gives
// operation_not_permitted and true, 503 gives io_error and false. `shown` ends up in the error
// text, so it must be the masked address.
SendOutcome refused(const std::string& shown, int status, const std::string& text) {
    const std::error_code code =
        std::make_error_code(permanentStatus(status) ? std::errc::operation_not_permitted : std::errc::io_error);
    return {Error::wrap(shown + ": " + text, Error::fromCode(code, "HTTP " + std::to_string(status))),
            permanentStatus(status)};
}

// A header value as ntfy reads it: printable ASCII as it is, anything else
// as an RFC 2047 encoded word; line breaks never reach the header.
std::string headerText(std::string_view text) {
    std::string flat;
    bool ascii = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Each of these becomes a space so that the words around it stay apart; the other control
        // characters are dropped below.
        if (c == '\r' || c == '\n' || c == '\t') {
            flat += ' ';
            continue;
        }
        if (byte < 0x20 || byte == 0x7f) continue;
        // One byte outside ASCII is enough to have the whole text encoded, its ASCII part
        // included.
        if (byte >= 0x80) ascii = false;
        flat += c;
    }
    if (ascii) return flat;
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded = "=?UTF-8?B?";
    // Base64: three bytes form 24 bits, written as four digits of 6 bits, with '=' where the input
    // ran out. "é" is C3 A9, so n is 0xC3A900, the digits are 48, 58 and 36, and the result is
    // "w6k=".
    for (std::size_t i = 0; i < flat.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(flat[i]) << 16;
        if (i + 1 < flat.size()) n |= static_cast<unsigned char>(flat[i + 1]) << 8;
        if (i + 2 < flat.size()) n |= static_cast<unsigned char>(flat[i + 2]);
        encoded += kDigits[(n >> 18) & 63];
        encoded += kDigits[(n >> 12) & 63];
        encoded += i + 1 < flat.size() ? kDigits[(n >> 6) & 63] : '=';
        encoded += i + 2 < flat.size() ? kDigits[n & 63] : '=';
    }
    return encoded + "?=";
}

void appendMember(std::string& out, std::string_view name, std::string_view value) {
    // `out` begins as "{", so a length of 1 means that no member precedes this one and no comma is
    // needed.
    if (out.size() > 1) out += ',';
    json_text::appendQuoted(out, name);
    out += ':';
    json_text::appendQuoted(out, value);
}

void appendTime(std::string& out, std::string_view name, const std::optional<WallClock::time_point>& at) {
    if (out.size() > 1) out += ',';
    json_text::appendQuoted(out, name);
    out += ':';
    if (at) {
        json_text::appendQuoted(out, rfc3339(*at));
    } else {
        // The key stays in the object even without a time, so a receiver finds the same members in
        // each message.
        out += "null";
    }
}

// The token becomes part of the URL path, so characters such as '/', '?' and '#' must not occur in
// it. The number:secret form is not checked here.
bool validToken(std::string_view token) {
    return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
               c == '-';
    });
}

SendOutcome sendTelegram(const Channel& channel, const Message& message, std::chrono::milliseconds timeout,
                         poll::Resolver* resolver) {
    const std::string base = telegramApiBase();
    const std::string shown = base + "/bot" + maskSecret(channel.botToken) + "/sendMessage";
    // For settings that cannot work: these returns come before post(), so no request is made, and
    // the flag is true because waiting would not help.
    const auto permanent = [&](const char* text) {
        return SendOutcome{Error::wrap("Telegram: " + std::string(text),
                                       Error::fromCode(std::make_error_code(std::errc::invalid_argument), "")),
                           true};
    };
    if (channel.botToken.empty()) return permanent("falta o token do bot");
    if (!validToken(channel.botToken)) return permanent("token do bot inválido");
    if (channel.chatId.empty()) return permanent("falta o chat");

    std::string body = "{";
    appendMember(body, "chat_id", channel.chatId);
    appendMember(body, "text", clipped(message.text, kTelegramLimit));
    body += '}';
    PostRequest request;
    request.url = base + "/bot" + channel.botToken + "/sendMessage";
    request.shownAs = shown;
    request.contentType = "application/json";
    request.body = std::move(body);
    request.timeout = timeout;
    request.resolver = resolver;
    auto reply = post(request);
    if (!reply) return transportFailure(reply.error());

    // The Bot API answers {"ok": true, ...} or {"ok": false, "error_code",
    // "description"}; its status agrees with error_code.
    boost::system::error_code ec;
    const auto answer = boost::json::parse(reply->body, ec);
    const auto* object = !ec && answer.is_object() ? &answer.as_object() : nullptr;
    const auto* ok = object != nullptr ? object->if_contains("ok") : nullptr;
    // A reply counts as refused in its body only when "ok" is present and false. A 2xx reply that
    // is not JSON, or has no "ok", therefore passes as success.
    const bool refusedInBody = ok != nullptr && ok->is_bool() && !ok->as_bool();
    if (reply->status >= 200 && reply->status < 300 && !refusedInBody) return {};

    int status = reply->status;
    // The body's code replaces the status only when HTTP itself reported success. A 200 with "ok":
    // false and error_code 429 is handled as 429 and so is not permanent; with no error_code it
    // stays 200, which is not permanent either.
    if (const auto* code = object != nullptr ? object->if_contains("error_code") : nullptr;
        code != nullptr && code->is_int64() && status >= 200 && status < 300) {
        status = static_cast<int>(code->as_int64());
    }
    // The token whole, and its secret half after the bot's number.
    std::vector<std::string> secrets{channel.botToken};
    // The whole token stays first in the list. If the half were masked first, the whole would no
    // longer be found in the text.
    if (const auto colon = channel.botToken.find(':'); colon != std::string::npos) {
        secrets.push_back(channel.botToken.substr(colon + 1));
    }
    const std::string said = scrubbed(reasonGiven(reply->body), secrets);
    std::string text;
    if (status == 401 || status == 404) {
        // The Bot API answers an unknown token with 401 and a malformed one with 404.
        text = "Telegram recusou o token do bot";
    } else if (status == 429) {
        text = "Telegram pediu para esperar";
    } else if (permanentStatus(status)) {
        text = "Telegram recusou a mensagem";
    } else {
        text = "Telegram respondeu " + std::to_string(status);
    }
    if (!said.empty()) text += " (" + said + ")";
    return refused(shown, status, text);
}

SendOutcome sendWebhook(const Channel& channel, const Message& message, std::chrono::milliseconds timeout,
                        poll::Resolver* resolver) {
    PostRequest request;
    request.url = channel.url;
    request.timeout = timeout;
    request.resolver = resolver;
    // The formats differ in what they carry: json sends the message's fields except the priority,
    // ntfy puts title and priority in headers and the text in the body, and discord sends the text
    // alone, cut to its limit.
    switch (channel.format) {
        case WebhookFormat::json: {
            std::string body = "{";
            appendMember(body, "event", message.event);
            appendMember(body, "kind", message.kind);
            appendMember(body, "title", message.title);
            appendMember(body, "text", message.text);
            appendMember(body, "device", message.device);
            appendMember(body, "name", message.name);
            appendMember(body, "group", message.group);
            appendTime(body, "started", message.started);
            appendTime(body, "ended", message.ended);
            body += '}';
            request.contentType = "application/json";
            request.body = std::move(body);
            break;
        }
        case WebhookFormat::ntfy:
            request.contentType = "text/plain; charset=utf-8";
            request.headers = {{"Title", headerText(message.title)},
                               {"Priority", std::to_string(std::clamp(message.priority, 1, 5))}};
            request.body = message.text;
            break;
        case WebhookFormat::discord: {
            std::string body = "{";
            appendMember(body, "content", clipped(message.text, kDiscordLimit));
            body += '}';
            request.contentType = "application/json";
            request.body = std::move(body);
            break;
        }
    }
    auto reply = post(request);
    if (!reply) return transportFailure(reply.error());
    if (reply->status >= 200 && reply->status < 300) return {};

    // A hook's address can itself hold the key, so the error names it in redacted form.
    const std::string shown = redactUrl(channel.url);
    std::string text = "o servidor respondeu " + std::to_string(reply->status);
    if (reply->status >= 300 && reply->status < 400) text += " (redirecionamento não seguido)";
    if (const std::string said = scrubbed(reasonGiven(reply->body), urlSecrets(channel.url)); !said.empty()) {
        text += " (" + said + ")";
    }
    return refused(shown, reply->status, text);
}

SendOutcome sendThrough(const Channel& channel, const Message& message, std::chrono::milliseconds timeout,
                        poll::Resolver* resolver) {
    switch (channel.kind) {
        case ChannelKind::telegram:
            return sendTelegram(channel, message, timeout, resolver);
        case ChannelKind::webhook:
            return sendWebhook(channel, message, timeout, resolver);
    }
    // Reached when kind holds a value outside the enum. The failure is permanent, as another try
    // would meet the same value.
    return {Error::message("canal desconhecido"), true};
}

}  // namespace

std::string telegramApiBase() {
    // Read at each call, so a change to the variable takes effect with the next message. An empty
    // value counts as unset, and trailing slashes are removed below because the callers append
    // "/bot".
    const char* set = std::getenv("CORVANE_TELEGRAM_API");
    std::string base = set != nullptr && *set != '\0' ? set : kTelegramApi;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string rfc3339(WallClock::time_point at) {
    // Rounds down to the whole second, before 1970 as well: half a second before the epoch becomes
    // 23:59:59 and not 00:00:00.
    const std::time_t seconds = WallClock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    // A time with a four-digit year takes 20 characters, which fits the buffer. strftime returns 0
    // when the result does not fit, and the string is then empty.
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

SendOutcome send(const Channel& channel, const Message& message, std::chrono::milliseconds timeout) {
    return sendThrough(channel, message, timeout, nullptr);
}

// The returned function holds a reference to `resolver`, which must therefore outlive it and its
// copies.
Sender senderUsing(poll::Resolver& resolver) {
    return [&resolver](const Channel& channel, const Message& message, std::chrono::milliseconds timeout) {
        return sendThrough(channel, message, timeout, &resolver);
    };
}

}  // namespace corvane::monitor::notify
