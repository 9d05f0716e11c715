// Where the agent's secrets live: the desktop's keyring (the Secret Service,
// org.freedesktop.secrets on the session bus) when the session has one that
// opens without asking the user, else a file of the agent's own beside
// state.json that only the user can read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "monitor/desktop/bus_address.h"
#include "monitor/desktop/secret_keeper.h"

namespace corvane::monitor::desktop {

// The keyring's items are labelled "Corvane Monitor: <key>" and found by the
// attributes {"application": "corvane-monitor", "key": <key>}; a put replaces
// the item of the same key. Calls block the caller for at most the timeout
// given to open() each, and are serialised. A keyring that is locked and
// would open only through a prompt (a password dialog) is not opened: the
// operation fails instead, and the prompt is dismissed.
class SecretServiceKeeper : public SecretKeeper {
public:
    // Connects to `bus`, opens a session and finds the default collection,
    // unlocked. Fails with the reason: no service on the bus, no default
    // collection, locked behind a prompt, or no answer within `timeout`.
    static Expected<std::unique_ptr<SecretServiceKeeper>> open(const BusAddress& bus,
                                                               std::chrono::milliseconds timeout);
    ~SecretServiceKeeper() override;
    SecretServiceKeeper(const SecretServiceKeeper&) = delete;
    SecretServiceKeeper& operator=(const SecretServiceKeeper&) = delete;

    // Each fails with the bus's or the keyring's reason, never with the
    // secret in its text. A lost connection or session is opened again on
    // the next call.
    Error put(const std::string& key, const std::string& secret) override;
    Expected<std::optional<std::string>> get(const std::string& key) override;
    Error erase(const std::string& key) override;  // no item: success
    std::string where() const override { return "secretService"; }

    struct Connection;

private:
    SecretServiceKeeper(BusAddress bus, std::chrono::milliseconds timeout);
    BusAddress bus_;
    std::chrono::milliseconds timeout_;
    std::mutex mutex_;  // one call at a time on the connection below
    std::unique_ptr<Connection> connection_;
};

// The secrets in one JSON object ({"<key>": "<secret>"}) in a file that is
// created 0600 and replaced beside-then-rename. A file found with another
// mode (opened to group or others, say) is set back to 0600 when it is next
// read, and the change reported through `onNarrowed`; a link or anything but
// a regular file at the path is refused.
class FileSecretKeeper : public SecretKeeper {
public:
    // `path` is where the file is or will be; a failed lookup of it (no
    // HOME) makes every operation fail with that error.
    explicit FileSecretKeeper(Expected<std::string> path,
                              std::function<void(const std::string&)> onNarrowed = {});

    // Fail with the file's or its folder's error; a file that is not a
    // JSON object of strings fails as "invalid", its content left out of the
    // text. A missing file holds no secrets.
    Error put(const std::string& key, const std::string& secret) override;
    Expected<std::optional<std::string>> get(const std::string& key) override;
    Error erase(const std::string& key) override;
    std::string where() const override { return "file"; }

    // Every secret in the file, in no particular order; none without a
    // file. Fails as get() does.
    Expected<std::vector<std::pair<std::string, std::string>>> all();
    // Removes the file; no file is success.
    Error remove();

private:
    Expected<std::string> path_;
    std::function<void(const std::string&)> onNarrowed_;
    std::mutex mutex_;
};

// <config>/Corvane/secrets.json, beside state.json.
Expected<std::string> secretFilePath();

struct SecretKeeperOptions {
    std::chrono::milliseconds timeout = std::chrono::seconds(5);  // each call to the keyring
    // The file keeper's file; unset for secretFilePath().
    std::optional<std::string> filePath;
    // Told (in Portuguese, for the log) why the keyring is not used and what
    // was mended in the file; may be empty.
    std::function<void(const std::string&)> log;
};

// The Secret Service when the session bus has one answering with a default
// collection that opens without a prompt, else the file. Secrets found in the
// file while the keyring is there (kept at a time it was not) are moved into
// it and the file removed; when the keyring does not take them, the file
// stays and is used for this run, and a file that cannot be read is left as
// it is beside the keyring. Never null.
std::unique_ptr<SecretKeeper> openSecretKeeper(const SecretKeeperOptions& options = {});

}  // namespace corvane::monitor::desktop
