/*
 * Builds the miners in the order of the configuration and stops at the first problem, returning
 * its error and no miners. The address is checked before profiles are read. Nothing is opened
 * here; the result only describes what to listen on.
 */
#include "setup.h"

#include <map>
#include <unordered_set>

namespace corvane::minersim {

bool isLoopback(std::uint32_t address) { return (address >> 24) == 127; }

Expected<std::vector<Miner>> buildMiners(const SimConfig& config, bool allowAnyAddress) {
    std::map<std::string, std::shared_ptr<Profile>> profiles;
    auto profile = [&](const std::string& path) -> Expected<std::shared_ptr<Profile>> {
        // Miners naming the same path share one Profile object, so changing its replies would
        // change them for all; a miner needs a copy first.
        if (const auto found = profiles.find(path); found != profiles.end()) return found->second;
        auto loaded = Profile::load(path);
        // A failed load is not remembered; the caller returns its error at once.
        if (loaded) profiles.emplace(path, *loaded);
        return loaded;
    };

    std::vector<Miner> miners;
    miners.reserve(config.miners.size());
    std::unordered_set<std::string> endpoints;
    for (const MinerSpec& spec : config.miners) {
        Miner miner;
        const auto address = parseAddress(spec.address);
        if (!address) return fail(address.error());
        if (!allowAnyAddress && !isLoopback(*address)) {
            return fail(Error::message("refusing " + spec.address +
                                       ": the simulator listens on loopback addresses (127.0.0.0/8) only"));
        }
        miner.address = *address;
        miner.port = spec.port;
        miner.endpoint = spec.address + ":" + std::to_string(spec.port);
        // insert reports false for an endpoint already seen.
        if (!endpoints.insert(miner.endpoint).second) {
            return fail(Error::message("miner " + miner.endpoint + " is given twice"));
        }
        auto own = profile(spec.profile);
        if (!own) return fail(own.error());
        miner.profile = *own;
        if (!spec.alternate.empty()) {
            auto alternate = profile(spec.alternate);
            if (!alternate) return fail(alternate.error());
            miner.alternate = *alternate;
        }
        auto behaviour = parseBehaviour(spec.behaviour);
        if (!behaviour) return fail(Error::wrap(miner.endpoint + ": %w", behaviour.error()));
        // Checked here because respond would otherwise quietly keep to the miner's own profile.
        if (behaviour->mode == Mode::familySwitch && !miner.alternate) {
            return fail(Error::message(miner.endpoint + ": family-switch needs an \"alternate\" profile"));
        }
        miner.behaviour = *behaviour;
        miners.push_back(std::move(miner));
    }
    return miners;
}

}  // namespace corvane::minersim
