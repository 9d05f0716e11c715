/*
 * Decides when enough bytes have arrived to answer, and turns them into command names or an error
 * code. Both entry points trim first and take a leading brace as the sign of JSON, so they agree
 * on the form. Completeness is only a bracket count; whether the text is valid JSON is settled in
 * parsing.
 */
#include "request.h"

#include <nlohmann/json.hpp>

namespace corvane::minersim {
namespace {

constexpr std::string_view blank = " \t\r\n";

std::string_view trim(std::string_view text) {
    while (!text.empty() && (blank.find(text.front()) != std::string_view::npos || text.front() == '\0')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (blank.find(text.back()) != std::string_view::npos || text.back() == '\0')) {
        text.remove_suffix(1);
    }
    return text;
}

// Returns at least one element whatever the input: "a+b" gives a and b, "a+" gives a and an empty
// name. An empty list can therefore mark an unusable request.
std::vector<std::string> splitJoined(std::string_view text) {
    std::vector<std::string> commands;
    for (;;) {
        const auto plus = text.find('+');
        commands.emplace_back(text.substr(0, plus));
        if (plus == std::string_view::npos) return commands;
        text.remove_prefix(plus + 1);
    }
}

}  // namespace

bool requestComplete(std::string_view bytes) {
    const std::string_view text = trim(bytes);
    if (text.empty()) return false;
    if (text.front() != '{') return true;
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return true;
        }
    }
    return false;
}

Request parseRequest(std::string_view bytes) {
    const std::string_view text = trim(bytes);
    Request request;
    if (text.empty() || text.front() != '{') {
        request.commands = splitJoined(text.substr(0, text.find('|')));
        return request;
    }
    // With exceptions off, bad input comes back as a discarded value; a JSON request cut short
    // ends here too.
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        request.errorCode = 23;
        request.errorMessage = "Invalid JSON";
        return request;
    }
    const auto command = document.find("command");
    if (command == document.end() || !command->is_string()) {
        request.errorCode = 24;
        request.errorMessage = "Missing JSON 'command'";
        return request;
    }
    request.commands = splitJoined(command->get_ref<const std::string&>());
    return request;
}

}  // namespace corvane::minersim
