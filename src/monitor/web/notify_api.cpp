#include "monitor/web/notify_api.h"

#include "monitor/notify/message_texts.h"
#include "monitor/web/json_reply.h"
#include "monitor/web/rfc3339.h"

namespace corvane::monitor::web {
namespace {

namespace bj = boost::json;

std::string at(std::int64_t t) { return rfc3339(notify::WallClock::time_point(std::chrono::seconds(t))); }

}  // namespace

NotifyApi::NotifyApi(notify::NotifyConfig& config, notify::Dispatcher& dispatcher,
                     std::function<void(const notify::NotifySettings&)> applied)
    : config_(config), dispatcher_(dispatcher), applied_(std::move(applied)) {}

void NotifyApi::addTo(bj::object& settings) const {
    settings["notify"] = notify::toJson(config_.current());
    const std::string where = config_.secretsIn();
    settings["secretsIn"] = where.empty() ? bj::value(nullptr) : bj::value(where);
}

Expected<notify::NotifySettings> NotifyApi::check(const bj::value& patch) const {
    return notify::applyPatch(config_.current(), patch);
}

Error NotifyApi::save(const notify::NotifySettings& next) {
    if (Error e = config_.save(next)) return e;
    dispatcher_.setChannels(notify::channelsOf(next), true);
    if (applied_) applied_(next);
    return {};
}

void NotifyApi::test(const http::Request&, http::Response& res) const {
    bj::array results;
    for (const notify::TestResult& r : dispatcher_.sendNow(notify::testMessage(notify::WallClock::now()))) {
        bj::object o{{"channel", r.channel}, {"ok", !r.error.failed()}};
        if (r.error.failed()) o["error"] = r.error.text();
        results.push_back(std::move(o));
    }
    sendJson(res, 200, bj::object{{"results", std::move(results)}});
}

std::vector<bj::array> NotifyApi::deliveries(const std::vector<history::AlertEntry>& entries) const {
    std::vector<bj::array> out(entries.size());
    std::vector<notify::AlertRef> refs;
    refs.reserve(entries.size());
    for (const history::AlertEntry& e : entries) refs.push_back({e.device, e.kind, e.since});
    const auto found = dispatcher_.deliveries(refs);
    if (!found) return out;
    std::size_t i = 0;  // found is in the order of refs
    for (const notify::Delivery& d : *found) {
        while (i < refs.size() && (refs[i].device != d.alert.device || refs[i].kind != d.alert.kind ||
                                   refs[i].since != d.alert.since)) {
            ++i;
        }
        if (i == refs.size()) break;
        const bool waiting = d.state == notify::RowState::waiting || d.state == notify::RowState::sending;
        bj::object o{{"channel", d.channel},
                     {"event", d.event},
                     {"state", notify::rowStateName(d.state == notify::RowState::sending ? notify::RowState::waiting
                                                                                         : d.state)},
                     {"nextTry", waiting ? bj::value(at(d.nextTry)) : bj::value(nullptr)},
                     {"at", d.done ? bj::value(at(*d.done)) : bj::value(nullptr)},
                     {"error", d.error.empty() ? bj::value(nullptr) : bj::value(d.error)}};
        out[i].push_back(std::move(o));
    }
    return out;
}

}  // namespace corvane::monitor::web
