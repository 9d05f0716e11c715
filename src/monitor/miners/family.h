// miners/: what a miner says, and nothing of how it is reached. The API
// client (client.h) speaks the 4028 protocol on a socket it is given; reply
// repair, one reader per firmware family and the shared completion of a
// snapshot (family_parsers.h) turn one poll's replies into a Snapshot. It
// depends on no other folder of the agent.
//
// Telling a miner's firmware family from its replies, and turning the replies
// of one poll into a snapshot. Pure functions of the reply bytes: no sockets.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "monitor/miners/snapshot.h"

namespace corvane::monitor::miners {

enum class Family {
    unknown,     // not identified yet
    antminer,    // Antminer with bmminer/cgminer or a firmware keeping its API (Hiveon, Vnish, LuxOS)
    braiins,     // Braiins OS
    whatsminer,  // Whatsminer
    avalon,      // Avalon
    other,       // any other cgminer-compatible miner
};

std::string_view familyName(Family family);

// The replies of one poll, by command ("summary", "pools", ...), each the
// reply object the firmware sent for that command alone ({"STATUS": [...],
// "SUMMARY": [...], "id": 1}). The values live in the memory resource they
// were decoded into (see decodeReply).
using Replies = std::map<std::string, boost::json::value, std::less<>>;

// Commands sent to a miner whose family is not known yet; their replies are
// enough to identify every family.
const std::vector<std::string>& identifyCommands();

// The family that `replies` (of identifyCommands(), or of a later poll)
// show; Family::unknown when they are not the miner API at all (no reply
// object with a "STATUS" member).
Family identify(const Replies& replies);

// Whether the replies could all come from one firmware: no two of them show
// different families by what they hold, each read alone as identify() reads
// a poll (a reply like most "pools" replies shows none). Replies of one poll
// from two families come from two firmwares (the miner was replaced or
// restarted into another one midway), and no snapshot may mix them. The
// STATUS "Description" labels are not compared: one stock bmminer says
// "bmminer 1.0.0" in one reply and "cgminer 1.0.0" in the next.
bool fromOneFirmware(const Replies& replies);

// Read-only commands to send on each poll of a miner of `family`.
const std::vector<std::string>& pollCommands(Family family);

// Whether the family's firmware answers commands joined with "+" in one
// request ("summary+pools"); where it does not, one request per command.
bool acceptsJoinedCommands(Family family);

// Why decodeReply failed, as the code of its Error: Error::is(ReplyError::
// refused) tells a firmware that answered "no" (STATUS "E": an unknown or
// forbidden command, or commands joined where it takes one at a time) from
// bytes that are no reply at all.
enum class ReplyError { refused = 1, invalid = 2 };
std::error_code make_error_code(ReplyError e);

// Repairs and parses the bytes of one reply to `command`, which may be a
// joined command ("summary+pools", answered as {"summary": [{...}],
// "pools": [{...}]}). Fails with a message when the bytes are not a reply
// of the miner API even after repair ("resposta inválida: ...",
// ReplyError::invalid), or when the firmware refused the command
// ("comando recusado pelo minerador: <its message>", ReplyError::refused).
// In a joined reply the commands the firmware refused are left out of
// the result; only when it refused them all is that a failure. Duplicate
// keys in an object keep the later value. The values are built in `memory`
// (a poll gives its own monotonic resource, dropped in one step with its
// replies), which must outlive them; the default is the heap.
Expected<Replies> decodeReply(std::string_view command, std::string_view bytes,
                              boost::json::storage_ptr memory = {});

// The snapshot that the replies of one poll give; fails with a message
// ("resposta inválida: ...") when they lack what the family needs. A reply
// the firmware refused may be missing: what it would have given stays
// unknown.
Expected<Snapshot> parseSnapshot(Family family, const Replies& replies);

}  // namespace corvane::monitor::miners

template <>
struct std::is_error_code_enum<corvane::monitor::miners::ReplyError> : std::true_type {};
