// The user's phone notification settings: member "notify" of the
// "settings" object of state.json and of GET/PUT /api/settings:
//   {"telegram": {"enabled", "botToken", "chatId"},
//    "webhooks": [{"url", "format": "json" | "ntfy" | "discord"}],
//    "dailySummary": "HH:MM" | null, "kinds": ["offline", ...]}
// The secrets (the bot's token, the path and query of each web hook's
// address, where services put theirs) go to the SecretKeeper, never into
// state.json; the API shows them masked ("…a1b2"), and a PUT that sends a
// masked value back keeps the secret it stands for.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/state/state_json.h"
#include "monitor/notify/channel.h"
#include "monitor/desktop/secret_keeper.h"
#include "monitor/rules/alert_kinds.h"

namespace corvane::monitor::notify {

// Kept by the desktop module: the session's keyring, or a file of our own.
using desktop::SecretKeeper;

inline constexpr std::size_t kMaxWebhooks = 10;

struct WebhookSetting {
    std::string url;  // whole, its secret part included
    WebhookFormat format = WebhookFormat::json;
    // Its secret part could not be read back (the keeper failed): the
    // hook is shown but not used, and a save leaves its secret as it is.
    bool secretMissing = false;
    bool operator==(const WebhookSetting&) const = default;
};

struct NotifySettings {
    bool telegramEnabled = false;
    std::string botToken;  // "" when none, or when it could not be read back
    // The token is kept but could not be read back (the keeper failed): the
    // bot is not used, and a save leaves the kept token as it is.
    bool tokenMissing = false;
    std::string chatId;
    std::vector<WebhookSetting> webhooks;
    std::optional<int> dailySummaryMinute;  // minutes after local midnight
    std::vector<rules::AlertKind> kinds;     // the kinds that go to the phone
    bool operator==(const NotifySettings&) const = default;
};

// Every kind, as a new installation sends.
std::vector<rules::AlertKind> everyKind();

// The channels messages go to: the bot when enabled with its token and
// chat, and every web hook whose secret is in hand; ids as channel.h says.
std::vector<Channel> channelsOf(const NotifySettings& settings);

// "…a1b2": the last four characters of a secret; "" for none.
std::string masked(std::string_view secret);

// A web hook's address cut where its secret begins: "https://host:port"
// and "/path?query" ("" when it has none). Nothing for an address that is
// not http:// or https:// with a host.
struct UrlParts {
    std::string origin;
    std::string secret;
    bool https = false;
    std::string host;
};
std::optional<UrlParts> splitUrl(std::string_view url);
// "https://host/…a1b2", or the address as it is when it has no secret part.
std::string maskedUrl(std::string_view url);
// True for a plain http:// address whose host is not this machine.
bool leavesInPlainText(std::string_view url);

std::string_view formatName(WebhookFormat format);

// The settings as state.json and the keeper hold them. A secret that cannot
// be read is left out (and its channel unused); `secretError` says why.
NotifySettings readStored(const state::json::Value* settingsObject, SecretKeeper* keeper, Error* secretError);
// What state.json keeps: no secret.
state::json::Value storedValue(const NotifySettings& settings);

// The API's form, secrets masked.
boost::json::object toJson(const NotifySettings& settings);

// `current` with the members of `patch` (the "notify" member of a PUT)
// applied. Fails, changing nothing, with a Portuguese text naming the field.
Expected<NotifySettings> applyPatch(const NotifySettings& current, const boost::json::value& patch);

// The settings in force, read once and changed through the dashboard.
class NotifyConfig {
public:
    // Writes the "notify" member of state.json's "settings", keeping the rest.
    using Save = std::function<Error(const state::json::Value& notify)>;
    // `keeper` may be null: secrets cannot be kept, and settings that need
    // one are refused.
    NotifyConfig(SecretKeeper* keeper, Save save);

    // Reads the settings from state.json's "settings" object (nullptr: none).
    void load(const state::json::Value* settingsObject);
    NotifySettings current() const;
    // "secretService" or "file"; "" without a keeper.
    std::string secretsIn() const;
    // The secrets that could not be read at the last load, or success.
    Error secretError() const;

    // The secrets to the keeper, the rest to state.json; then in force.
    // Fails with the keeper's or the file's error, the settings in force
    // unchanged.
    Error save(const NotifySettings& next);

private:
    SecretKeeper* const keeper_;
    const Save save_;
    mutable std::mutex mutex_;
    NotifySettings current_;
    Error secretError_;
};

}  // namespace corvane::monitor::notify
