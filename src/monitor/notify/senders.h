// The senders of alerts to the phone: Telegram's Bot API (sendMessage) and
// web hooks that take our JSON, ntfy's plain text or Discord's content.
//
// Whether a failure is permanent follows the answer: a 4xx other than 408
// and 429, a redirect (not followed), a refused token, a chat that does not
// exist or an address that cannot be a URL will fail again the same way; a
// 5xx, a 408 or 429, no connection, a time-out and a refused certificate
// (often a network's portal or a certificate about to be renewed) may mend.
// Error texts are pt-BR and start with the channel's URL as redactUrl()
// shows it; a token or secret part of a URL never appears in them, even
// when a server's answer repeats it.
#pragma once

#include <chrono>
#include <string>

#include "monitor/notify/channel.h"

namespace corvane::monitor::poll {
class Resolver;
}

namespace corvane::monitor::notify {

// The Bot API's address: $CORVANE_TELEGRAM_API when set (tests point it at a
// receiver of their own), else https://api.telegram.org.
std::string telegramApiBase();

// A time as RFC 3339 in UTC to the second: "2026-03-01T14:05:09Z".
std::string rfc3339(WallClock::time_point at);

// One message over one channel, as a Sender; host names are resolved by a
// resolver started for the call.
SendOutcome send(const Channel& channel, const Message& message, std::chrono::milliseconds timeout);

// The same, resolving host names through `resolver`, which must outlive the
// sender.
Sender senderUsing(poll::Resolver& resolver);

}  // namespace corvane::monitor::notify
