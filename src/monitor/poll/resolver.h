// Host names to addresses through c-ares (never getaddrinfo: the agent is
// linked statically and the C library's resolver would need the build
// machine's NSS modules). c-ares reads the hosts file and resolv.conf itself;
// it runs on a helper thread of its own, and answers are kept for a while.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::monitor::poll {

struct ResolverOptions {
    // Only the hosts file, never a DNS query (for tests, which must not send
    // traffic off this machine). The hosts file is /etc/hosts, or the file
    // that $CARES_HOSTS names.
    bool hostsFileOnly = false;
    std::chrono::milliseconds cacheFor{60000};
    std::chrono::milliseconds queryTimeout{2000};  // per DNS server and try
};

// Whether `host` is an IPv4 or IPv6 address literal (IPv6 with or without a
// "%zone"); those need no resolution.
bool isAddressLiteral(std::string_view host);

class Resolver {
public:
    // The name's first address as a literal, or "nome não encontrado" (or
    // "falha ao resolver o nome" when no DNS server answered).
    using Done = std::function<void(Expected<std::string> address)>;

    // Fails when c-ares cannot start (no memory, no thread).
    static Expected<std::unique_ptr<Resolver>> start(ResolverOptions options = {});
    ~Resolver();  // stops
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Callable from any thread. `done` runs on the resolver's thread, or at
    // once on the caller's when the answer is cached; after stop() it runs
    // at once with a failure.
    void resolve(const std::string& name, Done done);

    // Ends the helper thread; answers still awaited are dropped uncalled.
    void stop();

    struct Impl;

private:
    explicit Resolver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::monitor::poll
