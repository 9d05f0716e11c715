/*
 * Passes the device list and its poll interval on to the fleet and then to the poller. Each change
 * goes to the list first; applyLocked() then reads the list back, so what is applied is what the
 * list holds, not what the caller asked for. One mutex spans both steps: without it two changes
 * could be saved in one order and applied in the other.
 */
#include "monitor/fleet/fleet_control.h"

namespace corvane::monitor::fleet {

std::vector<poll::PollTarget> pollTargets(const std::vector<Device>& devices) {
    std::vector<poll::PollTarget> targets;
    targets.reserve(devices.size());
    for (const Device& device : devices) {
        targets.push_back(poll::PollTarget{device.id(), device.endpoint.host.text, device.endpoint.port});
    }
    return targets;
}

FleetControl::FleetControl(DeviceList& list, Fleet& fleet, ApplyTargets apply)
    : list_(list), fleet_(fleet), apply_(std::move(apply)) {}

// The caller holds mutex_. One view serves all three calls, so the interval and the devices belong
// to the same state of the list.
void FleetControl::applyLocked() {
    const DeviceList::View view = list_.view();
    fleet_.setInterval(view.content.pollInterval);
    // The fleet comes before the poller: Fleet::record() drops results for devices it does not
    // list, so a new device polled too early would lose its first reading.
    fleet_.setDevices(view.content.devices);
    if (apply_) apply_(pollTargets(view.content.devices), view.content.pollInterval);
}

void FleetControl::start() {
    std::lock_guard lock(mutex_);
    list_.load();
    applyLocked();
}

void FleetControl::reapply() {
    std::lock_guard lock(mutex_);
    applyLocked();
}

bool FleetControl::refresh() {
    std::lock_guard lock(mutex_);
    if (!list_.reloadIfChanged()) return false;
    applyLocked();
    return true;
}

Expected<Device> FleetControl::add(const Device& device) {
    std::lock_guard lock(mutex_);
    auto added = list_.add(device);
    applyLocked();
    return added;
}

DeviceList::Added FleetControl::addAll(const std::vector<Device>& devices, DeviceList::WhenFull whenFull) {
    std::lock_guard lock(mutex_);
    auto added = list_.addAll(devices, whenFull);
    // When no device was added the list has nothing new to hand on, so the poller keeps its
    // targets undisturbed.
    if (added.added > 0) applyLocked();
    return added;
}

Expected<Device> FleetControl::edit(std::string_view id, const std::optional<std::string>& name,
                                    const std::optional<std::string>& group) {
    std::lock_guard lock(mutex_);
    auto edited = list_.edit(id, name, group);
    applyLocked();
    return edited;
}

Expected<Device> FleetControl::edit(std::string_view id, const DeviceChange& change) {
    std::lock_guard lock(mutex_);
    auto edited = list_.edit(id, change);
    applyLocked();
    return edited;
}

Error FleetControl::remove(std::string_view id) {
    std::lock_guard lock(mutex_);
    Error err = list_.remove(id);
    applyLocked();
    return err;
}

Error FleetControl::saveSettings(const rules::Settings& settings) {
    std::lock_guard lock(mutex_);
    if (Error err = list_.saveSettings(settings)) return err;
    // The list's view is the file as just written: the interval is these
    // settings', the devices whatever the file held beside them.
    applyLocked();
    return {};
}

Error FleetControl::saveSettingsMember(std::string_view name, const state::json::Value& value) {
    std::lock_guard lock(mutex_);
    return list_.saveSettingsMember(name, value);
}

}  // namespace corvane::monitor::fleet
