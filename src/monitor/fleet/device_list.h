// The user's list of miners, member "devices" of state.json: an array of
// {"host", "port", "name", "group"} with, where the user set them,
// "powerWatts" (nominal power, W) and "expectedHashrate" (H/s); and
// "settings"."pollSeconds". Entries the
// agent cannot read stay in the file as they are and are never contacted.
// An invalid state file leaves the list empty and is not written over until
// the user changes the list; it is then kept as "state.json.invalid-<time>".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/state/settings.h"
#include "common/state/state_file.h"
#include "common/state/state_json.h"
#include "monitor/fleet/address.h"
#include "monitor/rules/settings.h"

namespace corvane::monitor::fleet {

using WallClock = std::chrono::system_clock;

// "pollSeconds" as an interval, to the millisecond.
constexpr std::chrono::milliseconds pollInterval(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}
inline constexpr std::chrono::milliseconds kDefaultPollInterval =
    pollInterval(*state::setting("pollSeconds").byDefault);

struct Device {
    Endpoint endpoint;
    std::string name;
    std::string group;
    // Set by the user for a firmware that does not tell: the power the miner
    // draws, and the hashrate it should make (for the hashrateLow rule).
    std::optional<double> powerWatts = std::nullopt;
    std::optional<double> expectedHashrate = std::nullopt;
    std::string id() const { return endpoint.id(); }
};

// A change of one listed device: each member given is set; a figure given
// as an empty optional is cleared (its member leaves the entry).
struct DeviceChange {
    std::optional<std::string> name;
    std::optional<std::string> group;
    std::optional<std::optional<double>> powerWatts;
    std::optional<std::optional<double>> expectedHashrate;
};

struct DeviceListContent {
    std::vector<Device> devices;                 // readable entries, in the file's order
    std::vector<state::json::Value> unreadable;  // every other entry, as it stands in the file
    std::chrono::milliseconds pollInterval = kDefaultPollInterval;
    // The file's "settings" member as it stands, for the other settings
    // kept there (so that the agent reads a long list only once at start).
    std::optional<state::json::Value> settings;
};

// The list a state file's top-level object holds. An entry is readable when
// it is an object with a "host" that parseHost accepts, a "port" that is a
// whole number from 1 to 65535 (absent or null: 4028), and "name"/"group" that are
// text (absent or null: ""); other members are allowed. "powerWatts" and
// "expectedHashrate" are taken when within the device limits
// (acceptsNominal) and read as not set otherwise, leaving the entry readable. A later entry with
// the id of an earlier one is unreadable, and so is a "devices" member that
// is not an array (as one entry). "pollSeconds" is read as the settings
// table says (state::readNumber): fractions allowed, held between 1 s and one
// hour, anything but a positive number the default of 10 s.
DeviceListContent readDeviceList(const state::json::Value::Object& top);

// The failures of a change to the list, in their own category so that the
// API can tell them apart: messages are Portuguese texts for the user.
enum class ListError {
    alreadyListed = 1,
    notListed,
    full,  // the list already holds kMaxDevices entries
};
const std::error_category& listErrorCategory() noexcept;
std::error_code make_error_code(ListError e) noexcept;

class DeviceList {
public:
    // `statePath` is the state file's path, or the error of its lookup.
    explicit DeviceList(Expected<std::string> statePath);

    struct View {
        DeviceListContent content;
        std::optional<std::string> stateError;   // why state.json could not be read
        std::optional<std::string> invalidCopy;  // where an invalid state.json was kept
    };
    View view() const;
    // Only the file's "settings" member as last read, without the list.
    std::optional<state::json::Value> settings() const;

    // Reads the file afresh.
    void load();
    // Reads the file again when it changed since it was last read or
    // written here (another inode, size or modification time); true when it
    // was read. One stat() otherwise.
    bool reloadIfChanged();

    // Each change is saved to state.json before it returns; the list is then
    // what was written, without reading the file back. Fails with
    // ListError::alreadyListed, ListError::notListed or the file's error
    // (wrapped in "não foi possível salvar a lista: %w").
    Expected<Device> add(const Device& device);
    // Adds every device of `devices` not listed yet, saving state.json once
    // for all of them; returns how many it added. Those beyond kMaxDevices
    // are left out and reported with ListError::full after the others are
    // saved (the count is then in `added`); with WhenFull::addNone a batch
    // that does not fit whole adds nothing and fails with ListError::full.
    struct Added {
        std::size_t added = 0;
        Error error;
        // Ids of `devices` the file listed already, left as they are.
        std::vector<std::string> alreadyListed;
    };
    enum class WhenFull { addWhatFits, addNone };
    Added addAll(const std::vector<Device>& devices, WhenFull whenFull = WhenFull::addWhatFits);
    Expected<Device> edit(std::string_view id, const std::optional<std::string>& name,
                          const std::optional<std::string>& group);
    Expected<Device> edit(std::string_view id, const DeviceChange& change);
    // Removes every entry with this id (duplicates included).
    Error remove(std::string_view id);

    // Writes the agent's members of "settings" (rules::mergeInto), keeping
    // every other member of the file; the list's view, poll interval
    // included, is then what was written. Fails, changing nothing, with
    // "não foi possível salvar as configurações: %w" wrapping the file's
    // error; an invalid state.json is refused and left as it is.
    Error saveSettings(const rules::Settings& settings);
    // Writes one member of "settings" that is an object of its own (the
    // phone notifications' "notify"), keeping everything else; fails like
    // saveSettings().
    Error saveSettingsMember(std::string_view name, const state::json::Value& value);

private:
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        bool operator==(const Stamp& other) const;
    };
    static Stamp stampOf(const struct stat& st);
    Stamp stamp() const;
    void loadLocked();
    bool reloadIfChangedLocked();
    bool listed(const std::string& id) const;  // in the list as last read
    // Writes `change` to the file and takes what was written as the list.
    // Errors other than the list's own are wrapped in `failure` ("...: %w").
    Error saveState(const std::function<Error(state::json::Value::Object&)>& change, std::string_view failure,
                    state::IfInvalid ifInvalid);
    // A change of the list: an invalid file is kept aside as a copy.
    Error save(const std::function<Error(state::json::Value::Object&)>& change);

    mutable std::mutex mutex_;
    Expected<std::string> path_;
    Stamp loaded_;
    View view_;
};

}  // namespace corvane::monitor::fleet

template <>
struct std::is_error_code_enum<corvane::monitor::fleet::ListError> : std::true_type {};
