// Where the agent keeps secrets it must send on (a bot's token, a web
// hook's secret address): never in state.json, never in a log.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace corvane::monitor::desktop {

class SecretKeeper {
public:
    virtual ~SecretKeeper() = default;
    // `key` is the agent's own name for the secret ("telegram.botToken").
    virtual Error put(const std::string& key, const std::string& secret) = 0;
    virtual Expected<std::optional<std::string>> get(const std::string& key) = 0;
    virtual Error erase(const std::string& key) = 0;
    // "secretService" (the desktop's keyring) or "file" (a file of the
    // agent's own, readable by the user alone): the settings page says which.
    virtual std::string where() const = 0;
};

}  // namespace corvane::monitor::desktop
