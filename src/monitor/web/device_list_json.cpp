/*
 * Joins the devices' JSON texts into one array and adds up the totals in the same pass. make()
 * walks the fleet's briefs, reuses a stored text when its brief still matches and otherwise
 * fetches the full state; count() then adds the values filed with that text. totals() uses count()
 * on the briefs alone and touches no stored text.
 */
#include "monitor/web/device_list_json.h"

#include "monitor/web/device_json.h"
#include "monitor/web/json_reply.h"

namespace corvane::monitor::web {

DeviceListJson::Made DeviceListJson::make(const fleet::Fleet& fleet, fleet::WallClock::time_point now) {
    const std::vector<fleet::Fleet::Brief> briefs = fleet.briefs(now);
    // Guards texts_, makes_ and lastSize_ to the end of the call, the rebuilding of texts
    // included.
    std::lock_guard lock(mutex_);
    const std::uint64_t pass = ++makes_;
    Made made;
    made.devices.reserve(lastSize_ + lastSize_ / 8);
    made.devices.push_back('[');
    for (const fleet::Fleet::Brief& brief : briefs) {
        Text& text = texts_[brief.id];
        // operator[] makes an empty entry for a new id, and its empty json forces the first build.
        const bool current = !text.json.empty() && text.version == brief.version && text.condition == brief.condition &&
                             text.offlineSince == brief.offlineSince;
        if (!current) {
            // The device's whole state, which may be newer than the brief:
            // the text is filed under the state's own version.
            const auto state = fleet.device(brief.id, now);
            if (!state) continue;  // taken off the list meanwhile
            text.version = state->version;
            text.condition = state->condition;
            text.offlineSince = state->offlineSince;
            text.hashrate = state->online && state->snapshot ? state->snapshot->hashrate : std::nullopt;
            text.alerts = state->alerts.size();
            text.json = jsonText(deviceJson(*state));
        }
        text.usedBy = pass;
        if (made.count > 0) made.devices += ',';
        made.devices += text.json;
        count(made, text.condition, text.hashrate, text.alerts);
    }
    made.devices += ']';
    lastSize_ = made.devices.size();
    // An entry not marked in this pass belongs to a device no longer listed or gone while its
    // state was fetched. Passes count from 1, so a new entry left at 0 is dropped too.
    std::erase_if(texts_, [pass](const auto& entry) { return entry.second.usedBy != pass; });
    return made;
}

DeviceListJson::Made DeviceListJson::totals(const std::vector<fleet::Fleet::Brief>& briefs) {
    Made made;
    for (const fleet::Fleet::Brief& brief : briefs) count(made, brief.condition, brief.hashrate, brief.alerts);
    return made;
}

void DeviceListJson::count(Made& made, fleet::DeviceCondition condition, const std::optional<double>& hashrate,
                           std::size_t alerts) {
    const bool online = condition == fleet::DeviceCondition::online;
    ++made.count;
    made.online += online ? 1 : 0;
    made.offline += condition == fleet::DeviceCondition::offline ? 1 : 0;
    made.unreadable += condition == fleet::DeviceCondition::unreadable ? 1 : 0;
    made.alerts += alerts;
    if (online && hashrate) made.hashrate += *hashrate;
}

}  // namespace corvane::monitor::web
