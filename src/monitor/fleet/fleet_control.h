// Keeps the device list, the fleet's state and the poller's targets in
// step: every change of the list or of the poll interval (through the API,
// or by another program writing state.json) reaches the fleet and the
// poller at once.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/fleet/device_list.h"
#include "monitor/fleet/fleet.h"
#include "monitor/poll/poller.h"
#include "monitor/rules/settings.h"

namespace corvane::monitor::fleet {

class FleetControl {
public:
    // Receives the devices to poll and the interval after each change.
    using ApplyTargets = std::function<void(std::vector<poll::PollTarget>, std::chrono::milliseconds)>;

    FleetControl(DeviceList& list, Fleet& fleet, ApplyTargets apply);

    // Reads the list and applies it.
    void start();
    // Applies the list as last read once more (to a poller that started
    // after start()).
    void reapply();
    // Applies the list again when state.json changed; true when it did.
    bool refresh();

    // DeviceList's changes, applied once saved.
    Expected<Device> add(const Device& device);
    DeviceList::Added addAll(const std::vector<Device>& devices,
                             DeviceList::WhenFull whenFull = DeviceList::WhenFull::addWhatFits);
    Expected<Device> edit(std::string_view id, const std::optional<std::string>& name,
                          const std::optional<std::string>& group);
    Expected<Device> edit(std::string_view id, const DeviceChange& change);
    Error remove(std::string_view id);

    // Saves the dashboard's settings into state.json, once and with every
    // other member kept (DeviceList::saveSettings), and applies their poll
    // interval. Fails with DeviceList::saveSettings' error; nothing is
    // applied then.
    Error saveSettings(const rules::Settings& settings);
    // DeviceList::saveSettingsMember, in turn with the other changes.
    Error saveSettingsMember(std::string_view name, const state::json::Value& value);

    DeviceList::View view() const { return list_.view(); }

private:
    void applyLocked();

    std::mutex mutex_;  // one change at a time, applied in the order saved
    DeviceList& list_;
    Fleet& fleet_;
    ApplyTargets apply_;
};

// The poller's targets for a list: every readable device.
std::vector<poll::PollTarget> pollTargets(const std::vector<Device>& devices);

}  // namespace corvane::monitor::fleet
