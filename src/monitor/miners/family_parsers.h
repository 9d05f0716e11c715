// One parser per firmware family, each a pure function of one poll's
// replies (those of pollCommands(family), refused ones missing).
// parseSnapshot picks the parser; these are internal to src/monitor/miners.
#pragma once

#include <string_view>

#include "common/error.h"
#include "monitor/miners/family.h"
#include "monitor/miners/snapshot.h"

namespace corvane::monitor::miners {

Expected<Snapshot> parseAntminer(const Replies& replies);
Expected<Snapshot> parseBraiins(const Replies& replies);
Expected<Snapshot> parseWhatsminer(const Replies& replies);
Expected<Snapshot> parseAvalon(const Replies& replies);
Expected<Snapshot> parseGeneric(const Replies& replies);

// "resposta inválida: <detail>", with ReplyError::invalid as its code.
Error invalidReply(std::string_view detail);

}  // namespace corvane::monitor::miners
