/*
 * Keeps the device list and settings of state.json in memory and writes changes back to the file.
 * Loading parses the file into view_ and remembers its stamp, and a later reload reads it again
 * only if the stamp differs. A change runs as a callback on the JSON document inside
 * state::update, and view_ is replaced only after that succeeds. Entries that cannot be read are
 * kept apart in the view and stay in the file. mutex_ guards view_ and loaded_; the private
 * helpers that touch them expect the caller to hold it.
 */
#include "monitor/fleet/device_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "common/files.h"
#include "common/paths.h"
#include "common/private_dir.h"
#include "common/state/state_file.h"
#include "monitor/fleet/device_limits.h"

namespace corvane::monitor::fleet {
namespace {

namespace json = state::json;

class ListErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "device list"; }
    std::string message(int value) const override {
        switch (static_cast<ListError>(value)) {
            case ListError::alreadyListed: return "o equipamento já está na lista";
            case ListError::notListed: return "equipamento não encontrado";
            case ListError::full:
                return "a lista já tem " + std::to_string(kMaxDevices) + " equipamentos, o máximo; remova algum antes";
        }
        return "erro da lista de equipamentos";
    }
};

json::Value text(std::string s) {
    json::Value v;
    v.data.emplace<std::string>(std::move(s));
    return v;
}

json::Value number(double n) {
    json::Value v;
    v.data.emplace<double>(n);
    return v;
}

// "name" and "group": absent or null is "", text is itself, else unreadable.
bool readText(const json::Value::Object& entry, std::string_view key, std::string& out) {
    const json::Value* value = json::find(entry, key);
    if (value == nullptr || std::holds_alternative<std::nullptr_t>(value->data)) return true;
    const auto* s = std::get_if<std::string>(&value->data);
    if (s == nullptr) return false;
    out = *s;
    return true;
}

// A figure the user set: a number within the limits, else not set.
std::optional<double> readNominal(const json::Value::Object& entry, std::string_view key, double max) {
    const json::Value* value = json::find(entry, key);
    const double* n = value != nullptr ? std::get_if<double>(&value->data) : nullptr;
    if (n == nullptr || !acceptsNominal(*n, max)) return std::nullopt;
    return *n;
}

// Sets or, for an empty figure, removes a member of the entry.
void setNominal(json::Value::Object& entry, std::string_view key, const std::optional<double>& value) {
    if (value) {
        json::set(entry, key, number(*value));
    } else {
        std::erase_if(entry, [&](const auto& member) { return member.key == key; });
    }
}

// Gives nullopt when the host, port, name or group cannot be used. A bad power or hashrate only
// leaves that figure unset, so it does not cost the user the device. A missing or null port keeps
// the default from Endpoint.
std::optional<Device> readEntry(const json::Value& value) {
    if (!value.isObject()) return std::nullopt;
    const json::Value::Object& entry = value.object();
    const json::Value* host = json::find(entry, "host");
    const auto* hostText = host ? std::get_if<std::string>(&host->data) : nullptr;
    if (hostText == nullptr) return std::nullopt;
    auto parsed = parseHost(*hostText);
    if (!parsed) return std::nullopt;
    Device device;
    device.endpoint.host = std::move(*parsed);
    if (const json::Value* port = json::find(entry, "port");
        port != nullptr && !std::holds_alternative<std::nullptr_t>(port->data)) {
        const auto* n = std::get_if<double>(&port->data);
        // The floor comparison refuses fractions such as 4028.5, and NaN too, since NaN differs
        // from itself. The range must be checked before the cast to 16 bits.
        if (n == nullptr || *n != std::floor(*n) || *n < 1 || *n > 65535) return std::nullopt;
        device.endpoint.port = static_cast<std::uint16_t>(*n);
    }
    if (!readText(entry, "name", device.name) || !readText(entry, "group", device.group)) return std::nullopt;
    device.powerWatts = readNominal(entry, "powerWatts", kMaxPowerWatts);
    device.expectedHashrate = readNominal(entry, "expectedHashrate", kMaxExpectedHashrate);
    return device;
}

// The "devices" member as an array to edit: made when missing or null; a
// value of another kind becomes the array's first entry (unreadable, kept).
json::Value::Array& devicesArray(json::Value::Object& top) {
    json::Value* devices = json::find(top, "devices");
    if (devices == nullptr) {
        json::set(top, "devices", json::Value{json::Value::Array{}});
        devices = json::find(top, "devices");
    } else if (std::holds_alternative<std::nullptr_t>(devices->data)) {
        devices->data.emplace<json::Value::Array>();
    } else if (!std::holds_alternative<json::Value::Array>(devices->data)) {
        // Moved out first, because emplace destroys the value it replaces.
        json::Value kept = std::move(*devices);
        devices->data.emplace<json::Value::Array>().push_back(std::move(kept));
    }
    return std::get<json::Value::Array>(devices->data);
}

json::Value entryFor(const Device& device) {
    json::Value entry;
    auto& object = entry.data.emplace<json::Value::Object>();
    json::set(object, "host", text(device.endpoint.host.text));
    json::set(object, "port", number(device.endpoint.port));
    json::set(object, "name", text(device.name));
    json::set(object, "group", text(device.group));
    // A figure that is not set is left out of the entry instead of being written as null.
    if (device.powerWatts) json::set(object, "powerWatts", number(*device.powerWatts));
    if (device.expectedHashrate) json::set(object, "expectedHashrate", number(*device.expectedHashrate));
    return entry;
}

// Compares canonical ids, not the stored spelling: an entry with host "::0001" and no port matches
// "[::1]:4028". An unreadable entry matches nothing, so edits and removals pass it by.
bool hasId(const json::Value& entry, const std::string& id) {
    const auto device = readEntry(entry);
    return device && device->id() == id;
}

Error listError(ListError e) { return Error::fromCode(make_error_code(e), ""); }

}  // namespace

const std::error_category& listErrorCategory() noexcept {
    // Error categories are compared by address, so there must be a single object. saveState relies
    // on that to recognise list errors.
    static const ListErrorCategory category;
    return category;
}

std::error_code make_error_code(ListError e) noexcept { return {static_cast<int>(e), listErrorCategory()}; }

DeviceListContent readDeviceList(const json::Value::Object& top) {
    DeviceListContent content;
    const json::Value* settings = state::findSettings(top);
    content.pollInterval = pollInterval(*state::readNumber(settings, state::setting("pollSeconds")));
    // Settings are taken before the devices are looked at, so they survive a missing or malformed
    // list.
    if (settings != nullptr) content.settings = *settings;
    const json::Value* devices = json::find(top, "devices");
    if (devices == nullptr || std::holds_alternative<std::nullptr_t>(devices->data)) return content;
    const auto* entries = std::get_if<json::Value::Array>(&devices->data);
    if (entries == nullptr) {
        // A value that is not an array is kept whole as one unreadable item.
        content.unreadable.push_back(*devices);
        return content;
    }
    std::set<std::string> seen;
    for (const json::Value& entry : *entries) {
        auto device = readEntry(entry);
        // The first entry with an id wins. A later one with the same id goes to `unreadable`, so
        // ids in `devices` are unique.
        if (device && seen.insert(device->id()).second) {
            content.devices.push_back(std::move(*device));
        } else {
            content.unreadable.push_back(entry);
        }
    }
    return content;
}

// Two stamps of a missing file are equal, so a file that stays absent does not cause a reload each
// time.
bool DeviceList::Stamp::operator==(const Stamp& other) const {
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

DeviceList::DeviceList(Expected<std::string> statePath) : path_(std::move(statePath)) {}

// Returns a copy made under the lock, so the caller can read it while another thread reloads or
// saves.
DeviceList::View DeviceList::view() const {
    std::lock_guard lock(mutex_);
    return view_;
}

std::optional<state::json::Value> DeviceList::settings() const {
    std::lock_guard lock(mutex_);
    return view_.content.settings;
}

DeviceList::Stamp DeviceList::stampOf(const struct stat& st) {
    Stamp s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = st.st_mtim;
    return s;
}

DeviceList::Stamp DeviceList::stamp() const {
    struct stat st {};
    // A failed stat gives the same stamp as a missing file.
    if (!path_ || ::stat(path_->c_str(), &st) != 0) return Stamp{};
    return stampOf(st);
}

void DeviceList::load() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

bool DeviceList::reloadIfChanged() {
    std::lock_guard lock(mutex_);
    return reloadIfChangedLocked();
}

// The caller must hold mutex_. Returns true when the file was read again, even if that read failed
// or gave the same content.
bool DeviceList::reloadIfChangedLocked() {
    if (stamp() == loaded_) return false;
    loadLocked();
    return true;
}

void DeviceList::loadLocked() {
    // Stamped before reading, on purpose: if the file changes in between, its next stamp differs
    // from this one and the next check reads it again. A stamp taken afterwards could belong to
    // content that was not read.
    loaded_ = stamp();
    // Cleared before anything can fail, so an error leaves an empty list with its reason and not
    // the devices of an earlier load. view_.invalidCopy is not reset here.
    view_.content = DeviceListContent{};
    view_.stateError.reset();
    if (!path_) {
        view_.stateError = "pasta de configuração não encontrada: " + path_.error().text();
        return;
    }
    // Not through a link (reported and left alone), nor blocked on a FIFO.
    const auto content = state::readContent(*path_);
    if (!content) {
        // No file yet is the normal state before the first save: an empty list and no error.
        if (content.error().is(std::errc::no_such_file_or_directory)) return;
        // The link and "not a regular file" texts say it all already.
        if (content.error().is(std::errc::too_many_symbolic_link_levels) || !content.error().code()) {
            view_.stateError = content.error().text();
        } else {
            view_.stateError = "não foi possível ler state.json: " + content.error().text();
        }
        return;
    }
    const auto state = state::parseContent(*content);
    if (!state) {
        const Error* why = state.error().cause();
        view_.stateError = "state.json inválido: " + (why ? why->text() : state.error().text());
        return;
    }
    view_.content = readDeviceList(state->object());
}

// The caller must hold mutex_, since saveState replaces view_ and loaded_ without locking.
Error DeviceList::save(const std::function<Error(json::Value::Object&)>& change) {
    return saveState(change, "não foi possível salvar a lista: %w", state::IfInvalid::keepCopy);
}

Error DeviceList::saveState(const std::function<Error(json::Value::Object&)>& change, std::string_view failure,
                            state::IfInvalid ifInvalid) {
    if (!path_) return Error::wrap(failure, Error::wrap("pasta de configuração não encontrada: %w", path_.error()));
    // The folder is made first, so that a first save has somewhere to put the file.
    if (Error err = files::makePrivateDir(paths::dirName(*path_))) return Error::wrap(failure, err);
    DeviceListContent written;
    const auto updated = state::update(
        *path_,
        [&](json::Value::Object& top) {
            if (Error err = change(top)) return err;
            // Read back from the edited document by the same code that loads the file, so the view
            // matches what a reload would give. It waits in `written` until the update has
            // succeeded.
            written = readDeviceList(top);
            return Error{};
        },
        ifInvalid);
    if (!updated) {
        // List errors pass through unwrapped: callers such as addAll test for their code, and
        // their text is already complete for the user.
        if (updated.error().code().category() == listErrorCategory()) return updated.error();
        return Error::wrap(failure, updated.error());
    }
    if (!updated->invalidCopy.empty()) view_.invalidCopy = updated->invalidCopy;
    // The file now holds what was written: no need to read it back. Without
    // its stamp the next reloadIfChanged() reads it once more.
    view_.content = std::move(written);
    view_.stateError.reset();
    loaded_ = updated->written ? stampOf(*updated->written) : Stamp{};
    return {};
}

// Settings are saved with IfInvalid::refuse, while changes to the device list use keepCopy. Only
// the settings object is handed to the merge, so the devices beside it are not touched.
Error DeviceList::saveSettings(const rules::Settings& settings) {
    std::lock_guard lock(mutex_);
    return saveState(
        [&settings](json::Value::Object& top) {
            rules::mergeInto(state::settingsObject(top), settings);
            return Error{};
        },
        "não foi possível salvar as configurações: %w", state::IfInvalid::refuse);
}

Error DeviceList::saveSettingsMember(std::string_view name, const state::json::Value& value) {
    std::lock_guard lock(mutex_);
    return saveState(
        [&](json::Value::Object& top) {
            json::set(state::settingsObject(top), name, value);
            return Error{};
        },
        "não foi possível salvar as configurações: %w", state::IfInvalid::refuse);
}

// Needs mutex_ held and a canonical id. It looks at the view in memory, not at the file.
bool DeviceList::listed(const std::string& id) const {
    return std::any_of(view_.content.devices.begin(), view_.content.devices.end(),
                       [&](const Device& d) { return d.id() == id; });
}

Expected<Device> DeviceList::add(const Device& device) {
    std::lock_guard lock(mutex_);
    const std::string id = device.id();
    const Error err = save([&](json::Value::Object& top) {
        json::Value::Array& entries = devicesArray(top);
        // Duplicates are looked for in the document being updated, not in view_, which may be
        // older than the file.
        for (const json::Value& entry : entries) {
            if (hasId(entry, id)) return listError(ListError::alreadyListed);
        }
        // Unreadable entries count towards the limit too, as they take up room in the file.
        if (entries.size() >= kMaxDevices) return listError(ListError::full);
        entries.push_back(entryFor(device));
        return Error{};
    });
    if (err) return fail(err);
    // Returns the device as the list now reads it, which can differ from the argument: a power
    // above the limit, for example, comes back unset.
    for (const Device& d : view_.content.devices) {
        if (d.id() == id) return d;
    }
    return device;
}

// Adds the whole batch in one update, so the file is written at most once. An empty batch returns
// before taking the lock.
DeviceList::Added DeviceList::addAll(const std::vector<Device>& devices, WhenFull whenFull) {
    Added result;
    if (devices.empty()) return result;
    std::lock_guard lock(mutex_);
    bool full = false;
    const Error err = save([&](json::Value::Object& top) {
        json::Value::Array& entries = devicesArray(top);
        // Collects the listed ids once, so that each new device costs one lookup instead of a pass
        // over all entries.
        std::set<std::string> listed;
        for (const json::Value& entry : entries) {
            if (!entry.isObject()) continue;
            if (const auto device = readEntry(entry)) listed.insert(device->id());
        }
        result.alreadyListed.clear();
        std::vector<const Device*> fresh;
        std::set<std::string> batch;
        for (const Device& device : devices) {
            const std::string id = device.id();
            // A repeat within the batch is dropped without a report: A, A, B with B already listed
            // adds A once and reports only B.
            if (!batch.insert(id).second) continue;
            if (listed.contains(id)) {
                result.alreadyListed.push_back(id);
            } else {
                fresh.push_back(&device);
            }
        }
        // With 65530 entries and 10 new devices the sum is 65540, over 65536, so addNone refuses
        // them all. Otherwise the loop below adds the first 6 and sets `full`.
        if (whenFull == WhenFull::addNone && entries.size() + fresh.size() > kMaxDevices) {
            return listError(ListError::full);
        }
        for (const Device* device : fresh) {
            if (entries.size() >= kMaxDevices) {
                full = true;
                break;
            }
            entries.push_back(entryFor(*device));
            ++result.added;
        }
        // Nothing new: no write at all.
        return result.added == 0 ? listError(full ? ListError::full : ListError::alreadyListed) : Error{};
    });
    if (err) {
        // The callback may have counted devices before the write failed, and none of them were
        // stored. An alreadyListed error only served to skip the write, so it is not passed on as
        // a failure.
        result.added = 0;
        if (!err.is(ListError::alreadyListed)) result.error = err;
        return result;
    }
    // The devices that fitted are saved, so here the result carries both a count and an error.
    if (full) result.error = listError(ListError::full);
    return result;
}

Expected<Device> DeviceList::edit(std::string_view id, const std::optional<std::string>& name,
                                  const std::optional<std::string>& group) {
    // The two empty figures mean "leave as it is", not "remove".
    return edit(id, DeviceChange{name, group, std::nullopt, std::nullopt});
}

Expected<Device> DeviceList::edit(std::string_view id, const DeviceChange& change) {
    const auto endpoint = parseDeviceId(id);
    // An id that cannot be parsed cannot be in the list, so it gets the same answer as an unknown
    // device.
    if (!endpoint) return fail(listError(ListError::notListed));
    const std::string canonical = endpoint->id();
    std::lock_guard lock(mutex_);
    // Brings the view up to date so that the check below sees outside changes. If state.json is
    // invalid the view is empty, and the edit stops there without reaching save.
    reloadIfChangedLocked();
    if (!listed(canonical)) return fail(listError(ListError::notListed));
    const Error err = save([&](json::Value::Object& top) {
        for (json::Value& entry : devicesArray(top)) {
            // Edits the first match only, which is the entry that readDeviceList shows. The check
            // in the callback is still needed, since the file can change after the reload.
            if (!hasId(entry, canonical)) continue;
            json::Value::Object& object = entry.object();
            // Members are set in the existing entry instead of building a new one with entryFor,
            // so other members of the entry are kept.
            if (change.name) json::set(object, "name", text(*change.name));
            if (change.group) json::set(object, "group", text(*change.group));
            // Two levels of optional: an empty outer one leaves the figure alone, while a set
            // outer one with an empty value inside removes it.
            if (change.powerWatts) setNominal(object, "powerWatts", *change.powerWatts);
            if (change.expectedHashrate) setNominal(object, "expectedHashrate", *change.expectedHashrate);
            return Error{};
        }
        return listError(ListError::notListed);
    });
    if (err) return fail(err);
    for (const Device& d : view_.content.devices) {
        if (d.id() == canonical) return d;
    }
    return fail(listError(ListError::notListed));
}

Error DeviceList::remove(std::string_view id) {
    const auto endpoint = parseDeviceId(id);
    if (!endpoint) return listError(ListError::notListed);
    const std::string canonical = endpoint->id();
    std::lock_guard lock(mutex_);
    reloadIfChangedLocked();
    if (!listed(canonical)) return listError(ListError::notListed);
    return save([&](json::Value::Object& top) {
        json::Value::Array& entries = devicesArray(top);
        // Erases each entry with this id, duplicates included. If only the first went, the next
        // one would become readable and the device would show up again.
        if (std::erase_if(entries, [&](const json::Value& entry) { return hasId(entry, canonical); }) == 0) {
            return listError(ListError::notListed);
        }
        return Error{};
    });
}

}  // namespace corvane::monitor::fleet
