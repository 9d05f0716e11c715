/*
 * Adds up the power of the online devices and turns it, with the tariff, into cost per day and
 * cost today. The tally comes first, since today's energy is the written minutes plus that power
 * over the last unwritten stretch. localDayStart() finds the midnight from which a day is counted.
 */
#include "monitor/web/energy_json.h"

#include <algorithm>
#include <ctime>

#include <boost/json/value.hpp>

#include "monitor/fleet/energy.h"
#include "monitor/web/rfc3339.h"

namespace corvane::monitor::web {
namespace {

namespace bj = boost::json;

bj::value numberOrNull(const std::optional<double>& n) { return n ? bj::value(*n) : bj::value(nullptr); }

}  // namespace

std::int64_t localDayStart(std::int64_t now) {
    ::tzset();  // localtime_r alone need not notice a change of TZ
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    // Without local time the day starts at UTC midnight: 90000 gives 86400.
    if (::localtime_r(&t, &local) == nullptr) return now - now % 86400;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;  // midnight may lie on the other side of a change of summer time
    const std::time_t midnight = std::mktime(&local);
    return midnight == static_cast<std::time_t>(-1) ? now - now % 86400 : static_cast<std::int64_t>(midnight);
}

bj::object energyJson(const EnergyInputs& in) {
    std::optional<double> watts;
    double hashingWatts = 0;  // of the devices whose hashrate is known too
    double hashrate = 0;
    std::int64_t online = 0;
    std::int64_t withPower = 0;
    for (const fleet::Fleet::Brief& device : in.devices) {
        if (!device.online) continue;
        ++online;
        if (!device.powerWatts) continue;
        ++withPower;
        // Stays null until a device tells its power, which keeps "unknown" apart from 0 W.
        watts = watts.value_or(0) + *device.powerWatts;
        // A device with 3000 W at 100 TH/s and one with 500 W and no hashrate make 3500 W in all
        // but 30 J/TH, not 35.
        if (fleet::joulesPerTerahash(device.powerWatts, device.hashrate)) {
            hashingWatts += *device.powerWatts;
            hashrate += *device.hashrate;
        }
    }
    const double kw = watts.value_or(0) / 1000;

    bj::object out;
    out["powerWatts"] = numberOrNull(watts);
    out["devicesOnline"] = online;
    out["devicesWithPower"] = withPower;
    out["joulesPerTerahash"] = numberOrNull(fleet::joulesPerTerahash(hashingWatts, hashrate));
    out["tariff"] = in.tariff;
    out["dayStart"] = rfc3339(fleet::WallClock::time_point(std::chrono::seconds(in.dayStart)));
    out["costPerDay"] = kw * 24 * in.tariff;
    if (in.today) {
        const std::int64_t written = std::max(in.today->through.value_or(in.dayStart), in.dayStart);
        const std::int64_t unwritten = std::clamp<std::int64_t>(in.now - written, 0, kUnwrittenSeconds);
        // 180000 watt-minutes are 3 kWh. At 3.5 kW, 30 unwritten seconds add about 0.03 kWh and a
        // gap of 600 counts as 120, about 0.12; a clock behind the last written minute adds
        // nothing.
        const double kwh = in.today->wattMinutes / 60 / 1000 + kw * static_cast<double>(unwritten) / 3600;
        out["kwhToday"] = kwh;
        out["costToday"] = kwh * in.tariff;
        out["historyError"] = nullptr;
    } else {
        out["kwhToday"] = nullptr;
        out["costToday"] = nullptr;
        out["historyError"] = in.today.error().text();
    }
    return out;
}

}  // namespace corvane::monitor::web
