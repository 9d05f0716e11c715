#include "monitor/web/device_json.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "monitor/fleet/energy.h"
#include "monitor/miners/snapshot.h"
#include "monitor/rules/alert_kinds.h"
#include "monitor/web/rfc3339.h"

namespace corvane::monitor::web {
namespace {

namespace bj = boost::json;

bj::value numberOrNull(const std::optional<double>& n) { return n ? bj::value(*n) : bj::value(nullptr); }

bj::value timeOrNull(const std::optional<fleet::WallClock::time_point>& t) {
    return t ? bj::value(rfc3339(*t)) : bj::value(nullptr);
}

}  // namespace

bj::object deviceJson(const fleet::DeviceState& device) {
    bj::object out = miners::toJson(device.snapshot ? *device.snapshot : miners::Snapshot{});
    // No reading yet: the make is not known either.
    if (!device.snapshot) out["make"] = nullptr;
    out["id"] = device.config.id();
    out["host"] = device.config.endpoint.host.text;
    out["port"] = device.config.endpoint.port;
    out["name"] = device.config.name;
    out["group"] = device.config.group;
    out["state"] = fleet::conditionName(device.condition);
    out["stateSince"] = timeOrNull(device.conditionSince);
    out["online"] = device.online;
    out["lastSeen"] = timeOrNull(device.lastSeen);
    out["offlineSince"] = timeOrNull(device.offlineSince);
    // A single failed poll leaves the device online; the reason is shown
    // once it is not.
    out["error"] = device.error && !device.online ? bj::value(*device.error) : bj::value(nullptr);
    bj::array alerts;
    for (const fleet::Alert& alert : device.alerts) {
        const rules::AlertKindInfo& kind = rules::alertKindInfo(alert.kind);
        // "text" is the title too, as clients of the first version read it.
        alerts.push_back(bj::object{{"kind", kind.id}, {"title", kind.title}, {"text", kind.title}, {"since", rfc3339(alert.since)}});
    }
    out["alerts"] = std::move(alerts);

    // Energy: what the user set on the device, and what it draws by the
    // readings or by that setting.
    out["nominal"] = bj::object{{"powerWatts", numberOrNull(device.config.powerWatts)},
                                {"expectedHashrate", numberOrNull(device.config.expectedHashrate)}};
    const auto power = fleet::powerOf(device.config, device.snapshot.get());
    out["power"] = power ? bj::value(power->watts) : bj::value(nullptr);
    out["powerSource"] = power ? bj::value(fleet::powerSourceName(power->source)) : bj::value(nullptr);
    out["joulesPerTerahash"] = numberOrNull(fleet::joulesPerTerahash(
        power ? std::optional(power->watts) : std::nullopt, device.snapshot ? device.snapshot->hashrate : std::nullopt));
    return out;
}

}  // namespace corvane::monitor::web
