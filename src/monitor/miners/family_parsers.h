// One reader per firmware family, each a pure function of one poll's
// replies (those of pollCommands(family), refused ones missing). A reader
// takes only what its own firmware gives in its own way; parseSnapshot picks
// the reader and completes what it read with what every family reads alike
// (completeSnapshot). Internal to src/monitor/miners.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"
#include "monitor/miners/family.h"
#include "monitor/miners/snapshot.h"

namespace corvane::monitor::miners {

// Whether summary's rates stand for the miner where the family's reader
// left a rate unknown.
enum class SummaryRates {
    // "5s", else "1m", and "av", each in the unit its name says.
    fillGaps,
    // The reader took summary's rates itself: in another unit or another
    // order of windows, which the shared reading would get wrong.
    readByFamily,
};

// What one family's reader takes from a poll. `snapshot` holds what the
// firmware gives in its own way: make, model and firmware, boards, fans,
// power, the expected rate, and any rate or hottest temperature the firmware
// states for the whole machine. Share counts, uptime and pools are left to
// completeSnapshot.
struct FamilyReading {
    Snapshot snapshot;
    SummaryRates summaryRates = SummaryRates::fillGaps;
    // The uptime another reply states, for when summary has no plausible
    // Elapsed.
    std::optional<double> uptimeElsewhere;
    // A board temperature of the whole machine, for when no board gives one.
    std::optional<double> boardTemperatureElsewhere;
};

// Each fails with invalidReply when the replies lack what the family needs.
Expected<FamilyReading> readAntminer(const Replies& replies);
Expected<FamilyReading> readBraiins(const Replies& replies);
Expected<FamilyReading> readWhatsminer(const Replies& replies);
Expected<FamilyReading> readAvalon(const Replies& replies);
Expected<FamilyReading> readGeneric(const Replies& replies);

// The snapshot of `reading` completed with what every family reads alike:
// summary's rates where the reader left them unknown (as its summaryRates
// says), the share counts and uptime, the pools, the hottest chip and board
// over the boards where the firmware states none, and every reading inside
// its plausible range (keepPlausible).
Snapshot completeSnapshot(FamilyReading reading, const Replies& replies);

// "resposta inválida: <detail>", with ReplyError::invalid as its code.
Error invalidReply(std::string_view detail);

}  // namespace corvane::monitor::miners
