// The phone notifications' part of the agent's JSON API:
//   GET/PUT /api/settings   member "notify" (notify/notify_settings.h) and
//                           "secretsIn": "secretService" | "file" | null
//   POST /api/notify/test   sends a test message to every channel now, past
//                           the queue: {"results": [{"channel", "ok", "error"?}]}
//   GET /api/alerts         each alert's "deliveries" per channel
// The settings routes themselves are agent_routes.cpp's; they hand the
// "notify" member here.
#pragma once

#include <functional>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/http/http.h"
#include "monitor/history/records.h"
#include "monitor/notify/dispatcher.h"
#include "monitor/notify/notify_settings.h"

namespace corvane::monitor::web {

class NotifyApi {
public:
    // `applied` runs after settings are saved (the phone watch's kinds and
    // daily time); the dispatcher's channels are set here.
    NotifyApi(notify::NotifyConfig& config, notify::Dispatcher& dispatcher,
              std::function<void(const notify::NotifySettings&)> applied);

    // Adds "notify" and "secretsIn" to a settings answer.
    void addTo(boost::json::object& settings) const;
    // The settings with `patch` (the PUT's "notify") applied, not saved yet.
    Expected<notify::NotifySettings> check(const boost::json::value& patch) const;
    Error save(const notify::NotifySettings& next);

    void test(const http::Request& req, http::Response& res) const;  // POST /api/notify/test

    // Per entry of the alert log, what became of its messages; an empty
    // array each when they cannot be read.
    std::vector<boost::json::array> deliveries(const std::vector<history::AlertEntry>& entries) const;

private:
    notify::NotifyConfig& config_;
    notify::Dispatcher& dispatcher_;
    std::function<void(const notify::NotifySettings&)> applied_;
};

}  // namespace corvane::monitor::web
