// The control socket's commands, one a line, each answered "ok", "ok <n>"
// or "error <text>":
//   behaviour <address:port> <behaviour> [<alternate profile>]
//   set <address:port> <command> <json-pointer> <json-value>
//   stop <address:port>      close the listener (as behaviour refuse)
//   start <address:port>     listen again, behaving normally
//   count <address:port>     connections accepted so far: "ok <n>"
//   quit
#pragma once

#include <string>
#include <string_view>

#include "miner.h"

namespace corvane::minersim {

// What the commands act on: the running simulator.
class ControlTarget {
public:
    virtual ~ControlTarget() = default;
    virtual Miner* findMiner(std::string_view endpoint) = 0;  // null when unknown
    virtual Error listen(Miner& miner) = 0;                   // no-op when listening
    virtual void unlisten(Miner& miner) = 0;                  // no-op when not
    virtual void quit() = 0;
};

// The answer (without line feed) to one control line.
std::string control(ControlTarget& target, std::string_view line);

}  // namespace corvane::minersim
