// Reading the fields of cgminer-style replies, the same way for every
// family: the records of a section, the status, hash rates by unit and the
// mining program's name. Internal to src/monitor/miners.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include <boost/json/value.hpp>

#include "monitor/miners/family.h"

namespace corvane::monitor::miners::fields {

using json = boost::json::value;

// ASCII case-insensitive equality and prefix test (firmwares differ in the
// case of section names and markers).
bool sameText(std::string_view a, std::string_view b);
bool startsWithText(std::string_view s, std::string_view prefix);
bool containsText(std::string_view s, std::string_view word);

// Whether a reply object says STATUS "E" (or "F", fatal), in the array form
// {"STATUS": [{"STATUS": "E", ...}]} or the flat form {"STATUS": "E", ...}.
bool refused(const json& reply);
// The "Msg" and "Description" of a reply's status; empty when absent.
std::string statusMessage(const json& reply);
std::string statusDescription(const json& reply);

// The reply to `command` in a poll, unless missing or refused.
const json* reply(const Replies& replies, std::string_view command);

// The objects of a section: a reply holds a few (one summary, a pool each),
// read on every poll, so they are kept without an allocation.
using Records = boost::container::small_vector<const json*, 8>;

// The objects of section `section` ("SUMMARY", "STATS", ...) of the reply to
// `command`; empty when there are none.
Records records(const Replies& replies, std::string_view command, std::string_view section);
// The same of one reply object; empty when it is a refusal.
Records records(const json& reply, std::string_view section);
// The first of them, or a null value.
const json& firstRecord(const Replies& replies, std::string_view command, std::string_view section);

// A non-empty string value, trimmed; empty optional otherwise.
std::optional<std::string> text(const json& value);

// H/s per unit for "H", "KH", "MH", "GH", "TH", "PH" (case-insensitive, a
// trailing "/s" or "S" allowed); empty for anything else.
std::optional<double> unitFactor(std::string_view unit);

// A hash rate named "<unit>HS <window>" ("GHS 5s", "MHS av", "THS 1m"),
// whichever unit the firmware chose, in H/s.
std::optional<double> rate(const json& record, std::string_view window);
// The same from a lookup of members by key (records read as one).
std::optional<double> rate(const std::function<const json&(std::string_view key)>& member, std::string_view window);
// The freshest rate of a record: its "5s" one, else its "1m" one.
std::optional<double> freshRate(const json& record);

// The mining program and its version from a VERSION record
// ({"BMMiner": "2.0.0", ...} -> "bmminer 2.0.0"), or from a status
// description ("cgminer 4.9.0"); empty when neither names one.
std::optional<std::string> programVersion(const json& version, const json& anyReply);

// "Antminer", "Whatsminer" or "Avalon" when the model names that maker,
// otherwise "Other".
std::string makeOfModel(const std::optional<std::string>& model);

}  // namespace corvane::monitor::miners::fields
