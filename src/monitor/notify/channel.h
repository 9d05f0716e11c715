// A place alerts are sent to besides the desktop (a chat bot, a web hook),
// and one message to it. What a channel is and what a message holds is
// shared by the delivery queue, the senders and the settings.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace corvane::monitor::notify {

using WallClock = std::chrono::system_clock;

enum class ChannelKind { telegram, webhook };
enum class WebhookFormat { json, ntfy, discord };

struct Channel {
    // Stable within the settings: "telegram", "webhook:<n>" in list order.
    std::string id;
    ChannelKind kind = ChannelKind::telegram;
    // Telegram: the bot's token (a secret) and the chat to write to.
    std::string botToken;
    std::string chatId;
    // Web hook: where to POST (may hold a secret) and how.
    std::string url;
    WebhookFormat format = WebhookFormat::json;
};

struct Message {
    // "started" or "ended" for an alert; "test" for the settings page's
    // button; "summary" for the daily summary and mass outages.
    std::string event;
    std::string kind;    // the alert kind's id ("offline"); "" for others
    std::string title;   // pt-BR, short: "Offline", "Resumo do dia"
    std::string text;    // pt-BR, the whole message, no links
    std::string device;  // "host:port"; "" for a summary of many
    std::string name;    // the user's name for the device, or ""
    std::string group;
    std::optional<WallClock::time_point> started;
    std::optional<WallClock::time_point> ended;
    // 1 (least) to 5 (most), as ntfy reads it; alerts that lose money are 4.
    int priority = 3;
};

// What one try gave. A failure that trying again cannot mend (a refused
// token, a 4xx other than 408/429) is `permanent`; the queue gives up on it.
struct SendOutcome {
    Error error;  // success when not failed()
    bool permanent = false;
};

// Sends one message over one channel, blocking for at most `timeout`.
// The queue is given one of these; tests give it a fake.
using Sender = std::function<SendOutcome(const Channel&, const Message&, std::chrono::milliseconds timeout)>;

}  // namespace corvane::monitor::notify
