/*
 * Finds the session bus and reduces its address to one local unix socket. sessionBusAddress takes
 * the address from the environment or builds one from the runtime directory; an address from the
 * environment goes through parseBusAddress, which tries the list entry by entry with unixSocket. A
 * BusAddress carries the socket in two forms: the escaped entry for libdbus and the plain name for
 * code that opens the socket itself.
 */
#include "monitor/desktop/bus_address.h"

#include <sys/stat.h>

#include <optional>

#include "common/env_dirs.h"

namespace corvane::monitor::desktop {
namespace {

// Gives 0 to 15, or -1 for any other character, which unescape takes as a broken escape.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes the %XX escapes of an address value; nothing for a broken escape.
std::optional<std::string> unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // Both digits must lie inside the value: in "a%4" the % is at 1 and 1 + 2 reaches the size
        // 3, so it is refused.
        if (i + 2 >= value.size()) return std::nullopt;
        const int hi = hexDigit(value[i + 1]);
        const int lo = hexDigit(value[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "%2f" this is 2 * 16 + 15 = 47, the character '/'.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The socket of one "unix:key=value,..." entry; nothing for another
// transport or a unix entry that only a server can use (dir=, tmpdir=,
// runtime=).
std::optional<BusAddress> unixSocket(std::string_view entry) {
    constexpr std::string_view prefix = "unix:";
    if (!entry.starts_with(prefix)) return std::nullopt;
    std::optional<BusAddress> found;
    std::string_view rest = entry.substr(prefix.size());
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::size_t eq = pair.find('=');
        // One pair without '=' spoils the whole entry, even after a good path=.
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = pair.substr(0, eq);
        if (key != "path" && key != "abstract") continue;  // guid= and the like
        auto value = unescape(pair.substr(eq + 1));
        // An entry must name exactly one non-empty socket, so path= together with abstract=, or
        // either of them twice, is refused.
        if (!value || value->empty() || found) return std::nullopt;
        found = BusAddress{std::string(entry), std::move(*value), key == "abstract"};
    }
    return found;
}

// The %XX escaping of address values, for every byte outside the few that
// may stand as they are.
std::string escape(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : value) {
        // Unsigned, because a byte above 127 may be negative as a char and would then give a bad
        // index into kHex.
        const auto u = static_cast<unsigned char>(c);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
            c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

}  // namespace

Expected<BusAddress> parseBusAddress(std::string_view addresses) {
    std::string_view rest = addresses;
    while (!rest.empty()) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view entry = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
        // Unusable entries are passed over: "tcp:host=x;unix:path=/run/bus" gives the second one.
        if (auto socket = unixSocket(entry)) return *socket;
    }
    return fail(Error::message("o barramento de sessão não está num soquete unix local: " + std::string(addresses)));
}

Expected<BusAddress> sessionBusAddress() {
    // A non-empty variable decides alone: if none of its entries is usable the call fails, and the
    // runtime directory is not tried.
    if (const std::string address = env::get("DBUS_SESSION_BUS_ADDRESS"); !address.empty())
        return parseBusAddress(address);
    if (const std::string runtime = env::get("XDG_RUNTIME_DIR"); !runtime.empty() && runtime.front() == '/') {
        const std::string socket = runtime + "/bus";
        struct stat st{};
        // The address gets the escaped path and the socket field the plain one, so a space in the
        // path is "%20" only in the former.
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return BusAddress{"unix:path=" + escape(socket), socket, false};
    }
    return fail(Error::message("nenhum barramento de sessão"));
}

}  // namespace corvane::monitor::desktop
