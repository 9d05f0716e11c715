// The simulator's configuration file:
//   {"miners": [{"address": "127.0.5.1", "port": 4028, "profile": "/abs/x.json",
//                "behaviour": "normal", "alternate": "/abs/y.json"}, ...],
//    "farm": {"first": "127.9.0.1", "count": 5000, "port": 4028,
//             "profiles": ["a.json", "b.json"], "behaviour": "normal"},
//    "control": "/abs/control.sock"}
// "miners" and "farm" may both be present; farm miners take the profiles in
// turn. Relative profile paths are taken from the configuration's folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::minersim {

struct MinerSpec {
    std::string address;
    std::uint16_t port = 4028;
    std::string profile;
    std::string alternate;  // empty: none
    std::string behaviour = "normal";
};

struct SimConfig {
    std::vector<MinerSpec> miners;
    std::string control;  // empty: no control socket
};

Expected<SimConfig> loadConfig(const std::string& path);

// The IPv4 address in host byte order; fails when `text` is not one.
Expected<std::uint32_t> parseAddress(std::string_view text);
std::string formatAddress(std::uint32_t address);

}  // namespace corvane::minersim
