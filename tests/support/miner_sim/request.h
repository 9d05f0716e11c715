// Requests of the miner API: {"command":"summary","parameter":"0"} or the
// plain text form "summary|0", with "+" joining commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::minersim {

// Whether `bytes` hold a whole request. A JSON request is whole once its
// outer object closes; plain text comes in one write, so any is whole.
bool requestComplete(std::string_view bytes);

struct Request {
    std::vector<std::string> commands;  // empty when the request is unusable
    int errorCode = 0;                  // the firmware's code when unusable
    std::string errorMessage;
};

Request parseRequest(std::string_view bytes);

}  // namespace corvane::minersim
