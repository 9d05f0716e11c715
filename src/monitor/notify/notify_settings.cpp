/*
 * Moves the phone notification settings between four forms: the stored JSON plus the secret
 * keeper, NotifySettings in memory, the masked JSON of the API, and the list of channels to send
 * to. At load, readStored joins each web hook's origin with its kept secret. A change runs through
 * applyPatch, which works on a copy, and then NotifyConfig::save, which splits the addresses again
 * and writes secrets, then JSON, then memory. Masks made for the API are recognised by applyPatch,
 * so both sides must build them with the same functions. NotifyConfig guards the settings in force
 * with one mutex and hands out copies.
 */
#include "monitor/notify/notify_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <variant>

#include <boost/json/array.hpp>

namespace corvane::monitor::notify {
namespace {

namespace bj = boost::json;
namespace sj = state::json;

// The name the bot's token is kept under in the keeper. Changing it would leave tokens already
// kept out of reach.
constexpr std::string_view kTokenKey = "telegram.botToken";
// Limits the whole text of a newly typed web hook address, in bytes. The bot's token has its own
// limit in plainToken.
constexpr std::size_t kMaxSecret = 2048;

// The number is the hook's zero-based place in the list, the same in readStored and save: the
// first hook's secret is "webhook.0". The error texts count from 1 instead.
std::string webhookKey(std::size_t n) { return "webhook." + std::to_string(n); }

sj::Value text(std::string s) {
    sj::Value v;
    v.data = std::move(s);
    return v;
}
sj::Value boolean(bool b) {
    sj::Value v;
    v.data = b;
    return v;
}

// Accepts a null or non-object parent and answers null, so lookups can be chained without a check
// at each level.
const sj::Value* member(const sj::Value* object, std::string_view key) {
    if (object == nullptr || !object->isObject()) return nullptr;
    return sj::find(object->object(), key);
}
// A missing member and one of another type both read as "", so a damaged settings file falls back
// to defaults instead of failing the load.
std::string stringMember(const sj::Value* object, std::string_view key) {
    const sj::Value* v = member(object, key);
    const std::string* s = v != nullptr ? std::get_if<std::string>(&v->data) : nullptr;
    return s != nullptr ? *s : std::string();
}
bool boolMember(const sj::Value* object, std::string_view key) {
    const sj::Value* v = member(object, key);
    const bool* b = v != nullptr ? std::get_if<bool>(&v->data) : nullptr;
    return b != nullptr && *b;
}

// Compares against formatName, so reading and writing share one spelling. A new format must be
// added to this list as well as to formatName, or its name would be refused. Case matters.
std::optional<WebhookFormat> parseFormat(std::string_view name) {
    for (WebhookFormat f : {WebhookFormat::json, WebhookFormat::ntfy, WebhookFormat::discord}) {
        if (formatName(f) == name) return f;
    }
    return std::nullopt;
}

// "07:30" -> 450.
std::optional<int> parseTime(std::string_view text) {
    // Exactly five characters with the colon in the middle: "7:30" is refused, and so is the empty
    // text of a missing member.
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    for (std::size_t i : {0u, 1u, 3u, 4u}) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // can hold for non-ASCII bytes.
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return std::nullopt;
    }
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    if (hours > 23 || minutes > 59) return std::nullopt;
    return hours * 60 + minutes;
}

// The inverse of parseTime: 450 gives hour 7 and minute 30, so "07:30". Both fields are padded to
// two digits because parseTime demands them.
std::string timeText(int minute) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d", minute / 60 % 24, minute % 60);
    return buffer;
}

// The characters a bot token or a chat id is made of; they go into the
// address of the Bot API, so nothing that would change its path.
bool plainToken(std::string_view s, std::string_view extra) {
    return !s.empty() && s.size() <= 256 && std::all_of(s.begin(), s.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || extra.find(c) != std::string_view::npos;
    });
}

// Expects the host as splitUrl gives it: lower case, without a port, IPv6 in brackets. A name such
// as "127.a.b" passes the prefix test but has letters, so it doesn't count as this machine.
bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

Error refusal(std::string text) { return Error::message(std::move(text)); }

// Works on its own copy of the settings, so a refusal halfway through leaves the caller's
// untouched. Members not sent keep their value.
Expected<NotifySettings> applyTelegram(NotifySettings next, const bj::value& value) {
    if (!value.is_object()) return fail(refusal("Telegram: envie um objeto com enabled, botToken e chatId."));
    for (const auto& m : value.get_object()) {
        const std::string_view key = m.key();
        if (key == "enabled") {
            if (!m.value().is_bool()) return fail(refusal("Telegram: \"enabled\" deve ser verdadeiro ou falso."));
            next.telegramEnabled = m.value().get_bool();
        } else if (key == "botToken") {
            if (!m.value().is_string()) return fail(refusal("Telegram: o token do bot deve ser um texto."));
            const std::string_view token = m.value().get_string();
            // The empty check keeps "" from passing as a mask, since masked("") is also "". With a
            // token in hand, sending "" therefore removes it.
            if (!next.botToken.empty() && token == masked(next.botToken)) continue;  // sent back as shown
            if (next.tokenMissing && token.empty()) continue;  // as shown while it cannot be read
            // The mask's "…" is not an allowed character, so a mask that doesn't match the token
            // in hand is refused here rather than saved as a token.
            if (!token.empty() && !plainToken(token, ":_-")) {
                return fail(refusal("Telegram: token do bot inválido; copie-o como o BotFather o mostra."));
            }
            next.botToken = std::string(token);
            // A new or deliberately emptied token replaces the unreadable one; with the flag
            // cleared, save writes or erases it in the keeper.
            next.tokenMissing = false;
        } else if (key == "chatId") {
            if (!m.value().is_string()) return fail(refusal("Telegram: o chat deve ser um texto."));
            const std::string_view chat = m.value().get_string();
            if (!chat.empty() && !plainToken(chat, "-_@")) {
                return fail(refusal("Telegram: chat inválido; use o número do chat ou @nome_do_canal."));
            }
            next.chatId = std::string(chat);
        } else {
            return fail(refusal("Telegram: campo desconhecido: " + std::string(key) + "."));
        }
    }
    // Checked after the loop, on the merged result, so the order of the members doesn't matter and
    // {"enabled": true} alone is enough when token and chat are already set. An unreadable token
    // counts as present, so the chat can still be edited while the keeper fails. Emptying the chat
    // of an enabled bot is refused.
    if (next.telegramEnabled && ((next.botToken.empty() && !next.tokenMissing) || next.chatId.empty())) {
        return fail(refusal("Telegram: informe o token do bot e o chat para ativar."));
    }
    return next;
}

// The list sent replaces the whole list. `before` holds the hooks as they were, because
// `next.webhooks` is emptied first and masked addresses still have to be looked up.
Expected<NotifySettings> applyWebhooks(NotifySettings next, const std::vector<WebhookSetting>& before,
                                       const bj::value& value) {
    if (!value.is_array()) return fail(refusal("Webhooks: envie uma lista de {url, format}."));
    // The limit also bounds the keeper's keys: save visits exactly the places below kMaxWebhooks.
    if (value.get_array().size() > kMaxWebhooks) {
        return fail(refusal("Webhooks: no máximo " + std::to_string(kMaxWebhooks) + " endereços."));
    }
    next.webhooks.clear();
    std::size_t n = 0;
    for (const bj::value& entry : value.get_array()) {
        const std::string which = "Webhook " + std::to_string(++n) + ": ";
        if (!entry.is_object()) return fail(refusal(which + "envie um objeto {url, format}."));
        const bj::object& o = entry.get_object();
        for (const auto& m : o) {
            // The two read-only members of an answer may come back with it.
            if (m.key() != "url" && m.key() != "format" && m.key() != "plainHttpLeavesMachine" &&
                m.key() != "secretMissing") {
                return fail(refusal(which + "campo desconhecido: " + std::string(m.key()) + "."));
            }
        }
        const bj::value* url = o.if_contains("url");
        if (url == nullptr || !url->is_string()) return fail(refusal(which + "informe o endereço (url)."));
        WebhookSetting hook;
        // Without a format the hook becomes json, even when its address matches a stored hook of
        // another format, as only the address and its flag are taken from there.
        if (const bj::value* format = o.if_contains("format")) {
            const auto parsed = format->is_string() ? parseFormat(format->get_string()) : std::nullopt;
            if (!parsed) return fail(refusal(which + "formato inválido: use json, ntfy ou discord."));
            hook.format = *parsed;
        }
        const std::string_view text = url->get_string();
        // A masked address stands for the stored one it was shown for.
        const auto same = std::find_if(before.begin(), before.end(), [&](const WebhookSetting& b) {
            // A stored address without a secret is its own mask, so it needs no match and takes
            // the ordinary path below. One whose secret is missing also shows unmasked, as its
            // bare origin, but must match, or the flag would be lost and the next save would erase
            // the kept secret.
            return maskedUrl(b.url) == text && (b.url != text || b.secretMissing);
        });
        if (same != before.end()) {
            hook.url = same->url;
            hook.secretMissing = same->secretMissing;
        } else {
            if (text.size() > kMaxSecret || !splitUrl(text)) {
                return fail(refusal(which + "endereço inválido: use http://... ou https://..."));
            }
            // A masked address is well formed for splitUrl, so it needs this separate test.
            // Without it, the mask itself would be saved as the address.
            if (text.find("…") != std::string_view::npos) {
                return fail(refusal(which + "o endereço mascarado não corresponde a nenhum salvo; digite-o inteiro."));
            }
            hook.url = std::string(text);
        }
        next.webhooks.push_back(std::move(hook));
    }
    return next;
}

}  // namespace

// Keeps the order of the table of alert kinds.
std::vector<rules::AlertKind> everyKind() {
    std::vector<rules::AlertKind> out;
    for (const rules::AlertKindInfo& info : rules::alertKinds()) out.push_back(info.kind);
    return out;
}

// What goes to the phone until the user chooses: every kind but restarts,
// which are often planned (a firmware update, a new pool).
std::vector<rules::AlertKind> defaultKinds() {
    std::vector<rules::AlertKind> out = everyKind();
    std::erase(out, rules::AlertKind::rebooted);
    return out;
}

// These names are both stored and sent by the API, so renaming one would make stored hooks read
// back as json.
std::string_view formatName(WebhookFormat format) {
    switch (format) {
        case WebhookFormat::json: return "json";
        case WebhookFormat::ntfy: return "ntfy";
        case WebhookFormat::discord: return "discord";
    }
    // Reached only by a value outside the enum; readStored falls back to the same format.
    return "json";
}

// Filters out what can't be used now without changing the settings. A bot that is enabled but
// whose token couldn't be read stays enabled in the settings and simply gets no channel.
std::vector<Channel> channelsOf(const NotifySettings& settings) {
    std::vector<Channel> out;
    if (settings.telegramEnabled && !settings.botToken.empty() && !settings.chatId.empty()) {
        Channel c;
        c.id = "telegram";
        c.kind = ChannelKind::telegram;
        c.botToken = settings.botToken;
        c.chatId = settings.chatId;
        out.push_back(std::move(c));
    }
    for (std::size_t i = 0; i < settings.webhooks.size(); ++i) {
        const WebhookSetting& hook = settings.webhooks[i];
        if (hook.secretMissing) continue;
        Channel c;
        // Uses the place in the settings, not in the result: if hook 0 is skipped, the next is
        // still "webhook:1", so ids don't shift while a secret is unreadable.
        c.id = "webhook:" + std::to_string(i);
        c.kind = ChannelKind::webhook;
        c.url = hook.url;
        c.format = hook.format;
        out.push_back(std::move(c));
    }
    return out;
}

// Yields "" for no secret, so that none can be told from a short one, which gives a lone "…". Of
// 12 characters the last 4 show, of 11 the last 2, of 5 none. applyTelegram and applyWebhooks
// compare against this result, so it must depend on the secret alone.
std::string masked(std::string_view secret) {
    if (secret.empty()) return {};
    // Short secrets show less, so that the mask never gives most of one away.
    const std::size_t shown = secret.size() >= 12 ? 4 : secret.size() >= 6 ? 2 : 0;
    return "…" + std::string(secret.substr(secret.size() - shown));
}

std::optional<UrlParts> splitUrl(std::string_view url) {
    UrlParts parts;
    std::string_view rest;
    if (url.starts_with("https://")) {
        parts.https = true;
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return std::nullopt;
    }
    // Refuses spaces and control characters, line breaks included. The cast keeps bytes above 0x7f
    // from looking negative and being refused with them.
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; })) {
        return std::nullopt;
    }
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    // A user and password before an "@" would otherwise become part of the origin, which is stored
    // in state.json and shown unmasked.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    parts.origin = std::string(url.substr(0, url.size() - rest.size())) + std::string(authority);
    if (end != std::string_view::npos) parts.secret = std::string(rest.substr(end));
    // A fragment is not sent in an HTTP request, so it is dropped.
    if (const std::size_t hash = parts.secret.find('#'); hash != std::string::npos) parts.secret.resize(hash);
    // The host without its port; an IPv6 literal keeps its brackets.
    std::string_view host = authority;
    // Brackets are handled first because an IPv6 address is full of colons: "[::1]:8080" must give
    // "[::1]", not be cut at a colon inside it.
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = host.substr(0, close + 1);
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    // Catches an authority that is only a port, such as ":8080".
    if (host.empty()) return std::nullopt;
    parts.host.assign(host);
    // Host names ignore case, and isLoopbackHost compares in lower case. The origin keeps the case
    // as typed.
    std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return parts;
}

std::string maskedUrl(std::string_view url) {
    const auto parts = splitUrl(url);
    if (!parts) return {};
    if (parts->secret.empty() || parts->secret == "/") return std::string(url);
    return parts->origin + "/" + masked(parts->secret);
}

// An address that doesn't parse answers false, as does https.
bool leavesInPlainText(std::string_view url) {
    const auto parts = splitUrl(url);
    return parts && !parts->https && !isLoopbackHost(parts->host);
}

// Never fails as a whole: members that are absent or of the wrong type keep their defaults, and
// trouble with secrets is reported through `secretError` and the missing flags.
NotifySettings readStored(const sj::Value* settingsObject, SecretKeeper* keeper, Error* secretError) {
    NotifySettings out;
    out.kinds = defaultKinds();
    const sj::Value* notify = member(settingsObject, "notify");
    if (notify == nullptr || !notify->isObject()) return out;
    // Keeps only the first error, since one keeper failure usually repeats for each secret. A key
    // the keeper simply doesn't have gives "" without an error.
    const auto secret = [&](const std::string& key) -> std::string {
        if (keeper == nullptr) {
            if (secretError != nullptr && !*secretError) *secretError = Error::message("nenhum cofre de segredos disponível");
            return {};
        }
        auto value = keeper->get(key);
        if (!value) {
            if (secretError != nullptr && !*secretError) *secretError = value.error();
            return {};
        }
        return value->value_or(std::string());
    };

    const sj::Value* telegram = member(notify, "telegram");
    out.chatId = stringMember(telegram, "chatId");
    if (boolMember(telegram, "hasToken")) {
        out.botToken = secret(std::string(kTokenKey));
        // Set whenever a token was promised but none came back, also when the keeper reported no
        // error. It is what stops a later save from erasing the kept token.
        out.tokenMissing = out.botToken.empty();
    }
    out.telegramEnabled = boolMember(telegram, "enabled");

    if (const sj::Value* hooks = member(notify, "webhooks")) {
        if (const auto* list = std::get_if<sj::Value::Array>(&hooks->data)) {
            for (std::size_t i = 0; i < list->size() && i < kMaxWebhooks; ++i) {
                const sj::Value& entry = (*list)[i];
                WebhookSetting hook;
                hook.url = stringMember(&entry, "origin");
                hook.format = parseFormat(stringMember(&entry, "format")).value_or(WebhookFormat::json);
                // Tested before the secret is added, so an entry without a usable origin is left
                // out and the keeper isn't asked for it.
                if (!splitUrl(hook.url)) continue;
                if (boolMember(&entry, "hasSecret")) {
                    const std::string rest = secret(webhookKey(i));
                    if (rest.empty()) hook.secretMissing = true;
                    hook.url += rest;
                }
                out.webhooks.push_back(std::move(hook));
            }
        }
    }
    // A stored null or a malformed time fails to parse, which leaves the daily summary off.
    if (const auto t = parseTime(stringMember(notify, "dailySummary"))) out.dailySummaryMinute = *t;
    if (const sj::Value* kinds = member(notify, "kinds")) {
        if (const auto* list = std::get_if<sj::Value::Array>(&kinds->data)) {
            // Cleared only when a list is really there: an absent list means the defaults, an
            // empty one means no kinds at all.
            out.kinds.clear();
            for (const sj::Value& k : *list) {
                const std::string* id = std::get_if<std::string>(&k.data);
                if (id == nullptr) continue;
                const auto kind = rules::parseAlertKind(*id);
                // Unknown names are skipped here so that one of them doesn't cost the rest of the
                // settings, while applyPatch refuses them. Duplicates keep their first place.
                if (kind && std::find(out.kinds.begin(), out.kinds.end(), *kind) == out.kinds.end()) {
                    out.kinds.push_back(*kind);
                }
            }
        }
    }
    return out;
}

// The form readStored reads back. The order of the hooks must stay that of `settings.webhooks`,
// because each secret is found by its place in the list.
sj::Value storedValue(const NotifySettings& settings) {
    sj::Value::Object telegram;
    sj::set(telegram, "enabled", boolean(settings.telegramEnabled));
    sj::set(telegram, "chatId", text(settings.chatId));
    // The flag for an unreadable token counts too; otherwise a save during a keeper failure would
    // record that no token exists, and the next load wouldn't ask for it.
    sj::set(telegram, "hasToken", boolean(!settings.botToken.empty() || settings.tokenMissing));
    sj::Value::Array hooks;
    for (const WebhookSetting& hook : settings.webhooks) {
        const auto parts = splitUrl(hook.url);
        sj::Value::Object entry;
        sj::set(entry, "origin", text(parts ? parts->origin : std::string()));
        sj::set(entry, "format", text(std::string(formatName(hook.format))));
        sj::set(entry, "hasSecret", boolean((parts && !parts->secret.empty()) || hook.secretMissing));
        hooks.push_back(sj::Value{std::move(entry)});
    }
    sj::Value::Array kinds;
    for (rules::AlertKind kind : settings.kinds) kinds.push_back(text(std::string(rules::alertKindName(kind))));
    sj::Value::Object notify;
    sj::set(notify, "telegram", sj::Value{std::move(telegram)});
    sj::set(notify, "webhooks", sj::Value{std::move(hooks)});
    sj::set(notify, "dailySummary", settings.dailySummaryMinute ? text(timeText(*settings.dailySummaryMinute)) : sj::Value{});
    sj::set(notify, "kinds", sj::Value{std::move(kinds)});
    return sj::Value{std::move(notify)};
}

// An unreadable token shows as "" and an unreadable hook as its bare origin. applyPatch recognises
// both forms, so sending this answer's telegram and webhooks members back unedited keeps the
// secrets.
bj::object toJson(const NotifySettings& settings) {
    bj::array hooks;
    for (const WebhookSetting& hook : settings.webhooks) {
        hooks.push_back(bj::object{{"url", maskedUrl(hook.url)},
                                   {"format", formatName(hook.format)},
                                   {"plainHttpLeavesMachine", leavesInPlainText(hook.url)},
                                   {"secretMissing", hook.secretMissing}});
    }
    bj::array kinds;
    for (rules::AlertKind kind : settings.kinds) kinds.push_back(bj::string(rules::alertKindName(kind)));
    return bj::object{
        {"telegram", bj::object{{"enabled", settings.telegramEnabled},
                                {"botToken", masked(settings.botToken)},
                                {"chatId", settings.chatId}}},
        {"webhooks", std::move(hooks)},
        {"dailySummary", settings.dailySummaryMinute ? bj::value(timeText(*settings.dailySummaryMinute)) : bj::value(nullptr)},
        {"kinds", std::move(kinds)},
    };
}

Expected<NotifySettings> applyPatch(const NotifySettings& current, const bj::value& patch) {
    if (!patch.is_object()) return fail(refusal("Notificações no celular: envie um objeto JSON."));
    // All changes go to this copy, so a refusal at the last member still leaves `current` as it
    // was.
    NotifySettings next = current;
    for (const auto& m : patch.get_object()) {
        const std::string_view key = m.key();
        const bj::value& value = m.value();
        if (key == "telegram") {
            auto applied = applyTelegram(std::move(next), value);
            if (!applied) return applied;
            next = std::move(*applied);
        } else if (key == "webhooks") {
            // `next` is moved in and taken back on success. The old hooks come from `current`,
            // which stays whole throughout.
            auto applied = applyWebhooks(std::move(next), current.webhooks, value);
            if (!applied) return applied;
            next = std::move(*applied);
        } else if (key == "dailySummary") {
            if (value.is_null()) {
                next.dailySummaryMinute.reset();
            } else {
                const auto t = value.is_string() ? parseTime(value.get_string()) : std::nullopt;
                if (!t) return fail(refusal("Resumo diário: use um horário HH:MM, de 00:00 a 23:59, ou null."));
                next.dailySummaryMinute = *t;
            }
        } else if (key == "kinds") {
            if (!value.is_array()) return fail(refusal("Tipos de alerta: envie uma lista de tipos."));
            // The list replaces the old one: an empty one turns every kind off. Repeated kinds are
            // accepted but kept once, in the order of first mention.
            next.kinds.clear();
            for (const bj::value& k : value.get_array()) {
                const auto kind = k.is_string() ? rules::parseAlertKind(k.get_string()) : std::nullopt;
                if (!kind) {
                    return fail(refusal("Tipo de alerta desconhecido: " +
                                        (k.is_string() ? std::string(k.get_string()) : std::string("?")) + "."));
                }
                if (std::find(next.kinds.begin(), next.kinds.end(), *kind) == next.kinds.end()) {
                    next.kinds.push_back(*kind);
                }
            }
        } else {
            return fail(refusal("Notificações no celular: campo desconhecido: " + std::string(key) + "."));
        }
    }
    return next;
}

NotifyConfig::NotifyConfig(SecretKeeper* keeper, Save save) : keeper_(keeper), save_(std::move(save)) {
    // Until load is called, the defaults are in force, with no channels set up.
    current_.kinds = defaultKinds();
}

void NotifyConfig::load(const sj::Value* settingsObject) {
    Error secretError;
    // Read before the mutex is taken, so callers of current() don't wait while the keeper answers.
    NotifySettings read = readStored(settingsObject, keeper_, &secretError);
    std::lock_guard lock(mutex_);
    current_ = std::move(read);
    // Replaced at each load, so a load that reads every secret clears an earlier error. A save
    // doesn't touch it.
    secretError_ = secretError;
}

NotifySettings NotifyConfig::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

// Needs no lock, as the pointer never changes after construction.
std::string NotifyConfig::secretsIn() const { return keeper_ != nullptr ? keeper_->where() : std::string(); }

Error NotifyConfig::secretError() const {
    std::lock_guard lock(mutex_);
    return secretError_;
}

// Holds the mutex to the end, so two saves can't mix their secrets and JSON, and current() waits
// until the outcome is known.
Error NotifyConfig::save(const NotifySettings& next) {
    std::lock_guard lock(mutex_);
    // Looks only at secrets in hand. Ones flagged as missing don't count, so the other settings
    // can still be saved without a keeper.
    const auto needs = [](const NotifySettings& s) {
        if (!s.botToken.empty()) return true;
        return std::any_of(s.webhooks.begin(), s.webhooks.end(), [](const WebhookSetting& h) {
            const auto parts = splitUrl(h.url);
            return parts && !parts->secret.empty();
        });
    };
    if (keeper_ == nullptr && needs(next)) {
        return Error::message("não há onde guardar o token ou o endereço secreto: nenhum cofre de segredos disponível");
    }
    if (keeper_ != nullptr) {
        // The secrets first: state.json then never says one is kept that is not.
        const auto keep = [&](const std::string& key, const std::string& secret) {
            // An empty secret means the user removed it, so its key is erased instead of being
            // kept with an empty value.
            return secret.empty() ? keeper_->erase(key) : keeper_->put(key, secret);
        };
        // A secret that could not be read is left as it is kept.
        if (!next.tokenMissing) {
            if (Error e = keep(std::string(kTokenKey), next.botToken)) {
                return Error::wrap("não foi possível guardar o token do bot: %w", e);
            }
        }
        // Runs over every possible place, not just those in use, so removed hooks leave no secret
        // behind: going from three hooks to one erases "webhook.1" and "webhook.2".
        for (std::size_t i = 0; i < kMaxWebhooks; ++i) {
            if (i < next.webhooks.size() && next.webhooks[i].secretMissing) continue;
            const auto parts = i < next.webhooks.size() ? splitUrl(next.webhooks[i].url) : std::nullopt;
            if (Error e = keep(webhookKey(i), parts ? parts->secret : std::string())) {
                return Error::wrap("não foi possível guardar o endereço do webhook: %w", e);
            }
        }
    }
    if (Error e = save_(storedValue(next))) return e;
    // Last, so that the settings in force change only once both the keeper and the file have
    // accepted them.
    current_ = next;
    return {};
}

}  // namespace corvane::monitor::notify
