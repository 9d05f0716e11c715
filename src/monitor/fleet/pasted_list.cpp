/*
 * Turns pasted text into devices, problems and repeats in a single pass. parsePastedList() cuts
 * the text into lines, deviceOf() a line into fields, and endpointOf() the first field into host
 * and port. A failure travels up as an Expected error and is filed under its line number, so one
 * bad line does not stop the reading of the rest. The pieces are views into the caller's text
 * until the device's own strings are made.
 */
#include "monitor/fleet/pasted_list.h"

#include <charconv>
#include <map>
#include <optional>

#include "common/text.h"
#include "monitor/fleet/device_limits.h"

namespace corvane::monitor::fleet {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The port after the address: digits only, 1 to 65535.
std::optional<std::uint16_t> portOf(std::string_view text) {
    // from_chars takes no sign or leading space and stops at the first character that is no digit,
    // hence the test of `stop`: "80x" parses as 80 but ends early. 70000 fits the unsigned and
    // fails the range; a number too big for it fails through ec.
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end || value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The host and port of the address field.
Expected<Endpoint> endpointOf(std::string_view address) {
    std::string_view host = address;
    std::optional<std::string_view> port;
    if (address.starts_with('[')) {
        const std::size_t close = address.find(']');
        if (close == std::string_view::npos) return fail(Error::message("falta o \"]\" do endereço IPv6"));
        // The brackets stay on the host for parseHost(). "[::1]" leaves an empty rest and keeps
        // the default port, while "[::1]:" gives an empty port, which portOf() refuses.
        host = address.substr(0, close + 1);
        const std::string_view rest = address.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return fail(Error::message("depois do \"]\" só pode vir \":porta\""));
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = address.find(':');
               colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    Endpoint endpoint;
    if (port) {
        const auto number = portOf(*port);
        if (!number) return fail(Error::message("porta inválida: use um número inteiro de 1 a 65535"));
        endpoint.port = *number;
    }
    auto parsed = parseHost(host);
    if (!parsed) return fail(parsed.error());
    endpoint.host = std::move(*parsed);
    return endpoint;
}

// Returns at least one field, even for an empty line, so deviceOf() may read fields[0] unchecked.
// Empty fields keep their place: "a;;b" gives three, the second empty.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Runs one step past the last character so that the end of the line closes the last field; the
    // size is tested first, before line[at] is read.
    for (std::size_t at = 0; at <= line.size(); ++at) {
        if (at == line.size() || line[at] == ';' || line[at] == '\t') {
            fields.push_back(text::trimSpace(line.substr(start, at - start)));
            start = at + 1;
        }
    }
    return fields;
}

// The device a line names, or why it names none.
Expected<Device> deviceOf(std::string_view line) {
    const auto fields = fieldsOf(line);
    if (fields.size() > 3) {
        return fail(Error::message("campos demais: use endereço[:porta];nome;grupo"));
    }
    if (fields[0].empty()) return fail(Error::message("falta o endereço do equipamento"));
    auto endpoint = endpointOf(fields[0]);
    if (!endpoint) return fail(endpoint.error());
    Device device{std::move(*endpoint), fields.size() > 1 ? std::string(fields[1]) : "",
                  fields.size() > 2 ? std::string(fields[2]) : ""};
    if (Error err = checkLabel(device.name, kMaxNameChars, "nome")) return fail(err);
    if (Error err = checkLabel(device.group, kMaxGroupChars, "grupo")) return fail(err);
    return device;
}

}  // namespace

PastedList parsePastedList(std::string_view text) {
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    PastedList out;
    // An index, not a pointer, because out.devices moves its elements as it grows.
    std::map<std::string, std::size_t> firstLines;  // id -> index in out.devices
    std::size_t number = 0;
    while (!text.empty()) {
        // Counted before blank lines and comments are skipped, so the numbers match the lines the
        // user sees.
        ++number;
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view trimmed = text::trimSpace(line);
        if (trimmed.empty() || trimmed.starts_with('#')) continue;
        auto device = deviceOf(trimmed);
        if (!device) {
            out.problems.push_back({number, device.error().text()});
            continue;
        }
        // Taken before the device is moved into the list below.
        const std::string id = device->id();
        const auto first = firstLines.find(id);
        if (first == firstLines.end()) {
            firstLines.emplace(id, out.devices.size());
            out.devices.push_back({number, std::move(*device)});
            continue;
        }
        const PastedDevice& earlier = out.devices[first->second];
        if (earlier.device.name == device->name && earlier.device.group == device->group) {
            out.repeats.push_back({number, earlier.line});
        } else {
            out.problems.push_back({number, "o endereço " + id + " já está na linha " + std::to_string(earlier.line) +
                                                " com outro nome ou grupo"});
        }
    }
    return out;
}

}  // namespace corvane::monitor::fleet
