// A list of miners the user pastes to add them all at once, one a line:
// "address[:port][;name][;group]". Every line is read before anything is
// added, so that a list with one bad line adds nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/fleet/device_list.h"

namespace corvane::monitor::fleet {

struct PastedDevice {
    std::size_t line = 0;  // from 1
    Device device;
};

// A line that names no device that could be added, and why (Portuguese).
struct PasteProblem {
    std::size_t line = 0;
    std::string reason;
};

// A line naming the same address as an earlier one, with the same name and
// group: left out as a copy.
struct PasteRepeat {
    std::size_t line = 0;
    std::size_t firstLine = 0;
};

struct PastedList {
    std::vector<PastedDevice> devices;  // each address once, in the order pasted
    std::vector<PasteProblem> problems;
    std::vector<PasteRepeat> repeats;
};

// Reads `text` line by line (LF or CRLF; a leading byte-order mark is
// dropped). Blank lines and lines starting with "#" are skipped. The fields
// are separated by ";" or a tab (cells copied from a spreadsheet), at most
// three, each trimmed. The address is an IPv4 address or host name with an
// optional ":port", an IPv6 literal in brackets with an optional ":port",
// or a bare IPv6 literal (port 4028); parseHost decides what is valid. Name
// and group are checked as the API checks them (checkLabel). A line with
// the address of an earlier line is a repeat when its name and group are the
// same, and a problem when they differ (which one the user meant is not
// known).
PastedList parsePastedList(std::string_view text);

}  // namespace corvane::monitor::fleet
