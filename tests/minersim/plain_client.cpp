/*
 * Sends raw request bytes to a loopback address over a new TCP socket, gathers what comes back and
 * sorts the ending into one of the Ended values. Nothing is parsed or trimmed, so callers compare
 * the very bytes received, terminator included. A result starts as failed and stays so on the
 * early returns for a bad address or socket. No state outlives a call, so threads may run
 * exchanges side by side.
 */
#include "plain_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace corvane::testing {

const char* endedName(Ended ended) {
    switch (ended) {
        case Ended::closed: return "closed";
        case Ended::reset: return "reset";
        case Ended::open: return "open";
        case Ended::refused: return "refused";
        case Ended::failed: return "failed";
    }
    return "?";
}

Exchange exchange(const std::string& address, std::uint16_t port, const std::vector<std::string>& parts,
                  const ExchangeOptions& options) {
    Exchange result;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return result;
    // Loopback only, whatever a test passes in.
    if ((ntohl(target.sin_addr.s_addr) >> 24) != 127) return result;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        // errno is read before close, which may overwrite it.
        result.ended = errno == ECONNREFUSED ? Ended::refused : Ended::failed;
        ::close(fd);
        return result;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(options.pause);
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program. The loop then still reads what came and how it ended.
        if (::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL) < 0) break;
    }
    char buffer[65536];
    for (;;) {
        if (result.bytes.size() >= options.limit) {
            result.ended = Ended::open;
            break;
        }
        pollfd wait{fd, POLLIN, 0};
        // The wait starts anew after each chunk, so quiet bounds one silence and not the whole
        // exchange.
        const int ready = ::poll(&wait, 1, static_cast<int>(options.quiet.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            result.ended = Ended::open;
            break;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            result.bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        result.ended = n == 0 ? Ended::closed : errno == ECONNRESET ? Ended::reset : Ended::failed;
        break;
    }
    ::close(fd);
    return result;
}

}  // namespace corvane::testing
