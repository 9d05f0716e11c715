/*
 * Turns the simulator's JSON configuration into a flat list of miners. `loadConfig` reads the file
 * and takes the "miners" entries first, then appends what `farmMiners` generates from "farm"; both
 * go through `resolve` for file paths and `portOf` for ports. The helpers may throw on missing or
 * mistyped members, and `loadConfig` turns such exceptions into an error that names the file.
 * `parseAddress` and `formatAddress` convert between text and host-order numbers, which lets a
 * farm count addresses upwards.
 */
#include "sim_config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace corvane::minersim {
namespace {

using nlohmann::json;

// An empty path stays empty, because joined to `base` it would name the folder and no longer mean
// "none". With base "/t/cfg", "../b.json" becomes "/t/b.json".
std::string resolve(const std::string& path, const std::filesystem::path& base) {
    if (path.empty() || path.front() == '/') return path;
    return (base / path).lexically_normal().string();
}

// A missing port falls back to 4028. The range is checked on the int, before narrowing: 65536
// would otherwise wrap to port 0.
std::uint16_t portOf(const json& item) {
    const int port = item.value("port", 4028);
    if (port < 1 || port > 65535) throw std::out_of_range("port out of range: " + std::to_string(port));
    return static_cast<std::uint16_t>(port);
}

Expected<std::vector<MinerSpec>> farmMiners(const json& farm, const std::filesystem::path& base) {
    const auto first = parseAddress(farm.at("first").get<std::string>());
    if (!first) return fail(first.error());
    const auto count = farm.at("count").get<std::uint64_t>();
    const auto& profiles = farm.at("profiles");
    if (!profiles.is_array() || profiles.empty()) return fail(Error::message("farm: \"profiles\" must list profiles"));
    if (*first + count - 1 > 0xffffffffULL) return fail(Error::message("farm: too many addresses"));
    std::vector<MinerSpec> miners;
    miners.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        MinerSpec spec;
        spec.address = formatAddress(static_cast<std::uint32_t>(*first + i));
        spec.port = portOf(farm);
        // Five miners over two profiles get indices 0, 1, 0, 1, 0.
        spec.profile = resolve(profiles.at(i % profiles.size()).get<std::string>(), base);
        spec.behaviour = farm.value("behaviour", "normal");
        miners.push_back(std::move(spec));
    }
    return miners;
}

}  // namespace

Expected<std::uint32_t> parseAddress(std::string_view text) {
    in_addr address{};
    if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) {
        return fail(Error::message("not an IPv4 address: " + std::string(text)));
    }
    return ntohl(address.s_addr);
}

std::string formatAddress(std::uint32_t address) {
    in_addr raw{};
    raw.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
}

Expected<SimConfig> loadConfig(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(Error::fromErrno(errno, "cannot read " + path));
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text yields a discarded value, which is not an object
    // and so fails the next check.
    const json document = json::parse(text.str(), nullptr, false);
    if (!document.is_object()) return fail(Error::message(path + ": not a JSON object"));
    const std::filesystem::path base = std::filesystem::path(path).parent_path();

    SimConfig config;
    try {
        config.control = resolve(document.value("control", ""), base);
        if (const auto miners = document.find("miners"); miners != document.end()) {
            for (const json& item : miners->get_ref<const json::array_t&>()) {
                MinerSpec spec;
                spec.address = item.at("address").get<std::string>();
                spec.port = portOf(item);
                spec.profile = resolve(item.at("profile").get<std::string>(), base);
                spec.alternate = resolve(item.value("alternate", ""), base);
                spec.behaviour = item.value("behaviour", "normal");
                config.miners.push_back(std::move(spec));
            }
        }
        if (const auto farm = document.find("farm"); farm != document.end()) {
            auto miners = farmMiners(*farm, base);
            if (!miners) return fail(Error::wrap(path + ": %w", miners.error()));
            config.miners.insert(config.miners.end(), miners->begin(), miners->end());
        }
    } catch (const std::exception& e) {
        return fail(Error::message(path + ": " + e.what()));
    }
    // Also reached when "miners" is an empty array or the farm's count is 0.
    if (config.miners.empty()) return fail(Error::message(path + ": no miners"));
    return config;
}

}  // namespace corvane::minersim
