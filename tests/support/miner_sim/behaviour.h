// How a simulated miner treats the connections it receives.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::minersim {

enum class Mode {
    normal,        // the profile's reply, then its terminator
    refuse,        // no listener: connection refused
    silent,        // accepts and reads, never answers, never closes
    slow,          // the normal reply at one byte a second
    late,          // the normal reply, its first byte a while after the request
    neverClose,    // the reply without terminator; the connection stays open
    reset,         // half the reply, then a TCP reset
    garbage,       // 5 MiB of random non-JSON bytes, then close
    huge,          // 50 MiB of a JSON array that never ends; stays open
    nested,        // a reply nested 100,000 levels deep
    acceptClose,   // closes each connection as soon as it is accepted
    http,          // answers like a web server (400 Bad Request)
    malformed,     // the normal reply with one known malformation
    familySwitch,  // alternately its own profile and the alternate one
};

enum class Malformation {
    none,
    merged,         // "},{" written as "}{"
    trailingComma,  // a comma before every closing bracket of a non-empty container
    nan,            // percentages written as the bare word nan
    badEscape,      // "\ " (an invalid escape) for the first space of each string value
    strings,        // payload numbers written as strings
};

struct Behaviour {
    Mode mode = Mode::normal;
    Malformation malformation = Malformation::none;
    std::chrono::milliseconds delay{0};  // late's wait
};

// "normal", "refuse", ..., "malformed:merged", "late:2000" (milliseconds,
// at most 600,000); fails on an unknown name or a missing or bad kind.
Expected<Behaviour> parseBehaviour(std::string_view text);

}  // namespace corvane::minersim
