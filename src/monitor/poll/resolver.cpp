/*
 * Turns a host name into an address text on a helper thread that owns the c-ares channel.
 * resolve() answers from the cache or queues the name and rings an eventfd; run() wakes, passes
 * queued names to ask(), and drives c-ares's sockets and time-outs with poll(). Results come back
 * through onAnswer() to answer(), which fills the cache and calls the waiting callbacks. One mutex
 * guards what callers and the helper share, while the channel needs none because it stays on the
 * helper. start() must succeed first, and stop() joins the helper before anything it uses is
 * freed.
 */
#include "monitor/poll/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "monitor/poll/system_failure.h"

namespace corvane::monitor::poll {

using SteadyClock = std::chrono::steady_clock;

bool isAddressLiteral(std::string_view host) {
    // The 64 extra characters leave room for a "%zone" and bound the copy made below.
    if (host.empty() || host.size() > INET6_ADDRSTRLEN + 64) return false;
    std::string text(host.substr(0, host.find('%')));
    unsigned char bytes[sizeof(in6_addr)];
    if (text.size() == host.size() && ::inet_pton(AF_INET, text.c_str(), bytes) == 1) return true;
    return ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

namespace {

// An empty result means another address family or a failed conversion; onAnswer() then goes on to
// the next node.
std::string addressText(const sockaddr* addr) {
    char text[INET6_ADDRSTRLEN + 16] = {};
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
        return text;
    }
    if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return {};
        std::string out = text;
        // A link-local address is ambiguous without its interface, so scope 2 gives "fe80::1%2", a
        // form isAddressLiteral() accepts.
        if (in6->sin6_scope_id != 0) out += "%" + std::to_string(in6->sin6_scope_id);
        return out;
    }
    return {};
}

Error resolveError(int status, bool hostsFileOnly) {
    const Error cause = Error::message(std::string("c-ares: ") + ares_strerror(status));
    // Without DNS, every failure means the hosts file lacks the name.
    if (hostsFileOnly) return Error::wrap("nome não encontrado", cause);
    switch (status) {
        case ARES_ENOTFOUND:
        case ARES_ENONAME:
        case ARES_ENODATA:
        case ARES_EBADNAME:
            return Error::wrap("nome não encontrado", cause);
        default:
            return Error::wrap("falha ao resolver o nome", cause);
    }
}

}  // namespace

struct Resolver::Impl {
    struct Cached {
        std::string address;
        SteadyClock::time_point expires;
    };
    // Allocated by ask() for one c-ares request and freed by onAnswer(), which needs both the Impl
    // and the name.
    struct Query {
        Impl* impl;
        std::string name;
    };

    ResolverOptions options;
    int wakeFd = -1;
    std::thread thread;

    std::mutex m;
    bool stopping = false;                                     // guarded by m
    std::unordered_map<std::string, Cached> cache;             // guarded by m
    // A key here means that the name is queued or being asked; later callers join its list instead
    // of starting another query.
    std::unordered_map<std::string, std::vector<Done>> waiting;  // guarded by m
    std::vector<std::string> toAsk;                            // guarded by m

    // Only on the helper thread.
    ares_channel channel = nullptr;
    SteadyClock::time_point channelSince;
    // Requests handed to c-ares whose onAnswer() has not run yet. While it is above zero the
    // channel must not be replaced.
    std::size_t asking = 0;

    // The helper polls and reads this descriptor, so it must have been joined, or never started,
    // by now.
    ~Impl() {
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // The eventfd keeps its count until it is read, so a wake sent before the helper reaches
    // poll() still ends that poll at once. Several wakes merge into one.
    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
    }

    // A fresh channel now and then, once idle, so that a changed resolv.conf
    // or hosts file is seen.
    bool ensureChannel() {
        const auto now = SteadyClock::now();
        // Destroying a channel ends its requests with ARES_EDESTRUCTION, which onAnswer() does not
        // pass on, so replacing it with requests in flight would leave their callers waiting.
        if (channel != nullptr && asking == 0 && now - channelSince > options.cacheFor) {
            ares_destroy(channel);
            channel = nullptr;
        }
        if (channel != nullptr) return true;
        ares_options opts{};
        opts.timeout = static_cast<int>(options.queryTimeout.count());
        opts.tries = 2;
        // Arrays rather than literals because the lookups field is a plain char*. "f" stands for
        // the hosts file and "b" for DNS, tried in that order.
        char filesOnly[] = "f";
        char filesThenDns[] = "fb";
        opts.lookups = options.hostsFileOnly ? filesOnly : filesThenDns;
        // The mask names the fields c-ares reads from opts; a field set above without its flag
        // would be ignored.
        if (ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS) !=
            ARES_SUCCESS) {
            channel = nullptr;
            return false;
        }
        channelSince = now;
        return true;
    }

    void ask(const std::string& name) {
        if (!ensureChannel()) {
            answer(name, fail(Error::message("falha ao resolver o nome")));
            return;
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = ARES_AI_ENVHOSTS;
        // Counted before the call because c-ares may run onAnswer() inside it, for instance when
        // the hosts file has the name, and the decrement there must find this request counted.
        ++asking;
        ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, &Impl::onAnswer, new Query{this, name});
    }

    // Called by c-ares on the helper thread, from within ares_getaddrinfo, ares_process_fd or
    // ares_destroy. The unique_ptr takes the Query back, so it is freed on every return path.
    static void onAnswer(void* arg, int status, int, ares_addrinfo* result) {
        std::unique_ptr<Query> query(static_cast<Query*>(arg));
        Impl& self = *query->impl;
        --self.asking;
        std::string address;
        if (status == ARES_SUCCESS && result != nullptr) {
            for (const ares_addrinfo_node* node = result->nodes; node != nullptr && address.empty();
                 node = node->ai_next) {
                if (node->ai_addr != nullptr) address = addressText(node->ai_addr);
            }
        }
        if (result != nullptr) ares_freeaddrinfo(result);
        // The channel is being destroyed as the helper ends; the callbacks are dropped, not called
        // with a failure.
        if (status == ARES_EDESTRUCTION) return;
        // Success without a usable address is treated as no data, so the caller gets the "not
        // found" text and not an empty address.
        if (status == ARES_SUCCESS && address.empty()) status = ARES_ENODATA;
        if (status != ARES_SUCCESS) {
            self.answer(query->name, fail(resolveError(status, self.options.hostsFileOnly)));
        } else {
            self.answer(query->name, std::move(address));
        }
    }

    // Ends the wait for one name. Storing the address and removing the waiters happen under one
    // lock, so a resolve() in between cannot miss both and ask again. Failures are not cached: the
    // next resolve() starts a new query.
    void answer(const std::string& name, Expected<std::string> result) {
        std::vector<Done> dones;
        {
            std::lock_guard lock(m);
            if (result) {
                const auto now = SteadyClock::now();
                // Expired entries are otherwise just ignored by resolve(); this sweep drops them
                // once the map has passed 4096 names.
                if (cache.size() > 4096) std::erase_if(cache, [&](const auto& e) { return e.second.expires <= now; });
                cache[name] = Cached{*result, now + options.cacheFor};
            }
            const auto it = waiting.find(name);
            // stop() has emptied the list, so there is nobody to tell.
            if (it == waiting.end()) return;
            dones = std::move(it->second);
            waiting.erase(it);
        }
        // Outside the lock, since a callback may call resolve(), which takes the same mutex.
        for (auto& done : dones) done(result);
    }

    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            std::vector<std::string> names;
            {
                std::lock_guard lock(m);
                if (stopping) break;
                // Swapped out so that ask() runs unlocked: it can reach answer(), which locks m
                // again.
                names.swap(toAsk);
            }
            for (const auto& name : names) ask(name);

            // Rebuilt each round because c-ares opens and closes sockets as it goes. Index 0 stays
            // the eventfd, and c-ares's sockets start at 1.
            fds.assign(1, pollfd{wakeFd, POLLIN, 0});
            std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
            int bits = 0;
            int waitMs = -1;
            if (channel != nullptr && asking > 0) {
                bits = ares_getsock(channel, socks.data(), static_cast<int>(socks.size()));
                for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                    short events = 0;
                    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
                    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
                    if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
                }
                timeval tv{};
                if (ares_timeout(channel, nullptr, &tv) != nullptr) {
                    // Rounded up, so 1500 microseconds become 2 ms; rounding down would end the
                    // poll before the time-out is due and spin until it is.
                    waitMs = static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
                }
            }
            const int ready = ::poll(fds.data(), fds.size(), waitMs);
            if (ready < 0 && errno != EINTR) break;
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(wakeFd, &count, sizeof count);
            }
            if (channel == nullptr) continue;
            if (ready == 0) {
                // No socket is ready, so this call just lets c-ares handle expired tries: it
                // retries or reports the failure through onAnswer().
                ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
                continue;
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                // An error or hang-up counts as both readable and writable, so that c-ares touches
                // the socket and notices; ignored, it would make each following poll return at
                // once.
                const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
                const bool writable = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
                ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                                writable ? fds[i].fd : ARES_SOCKET_BAD);
            }
        }
        if (channel != nullptr) {
            // On this thread, so that the last onAnswer() calls, which free their Query objects,
            // still run where the channel is used.
            ares_destroy(channel);
            channel = nullptr;
        }
    }
};

// c-ares counts its initialisations, so a successful one is paired with one cleanup: on the
// failure paths here, or else in the destructor.
Expected<std::unique_ptr<Resolver>> Resolver::start(ResolverOptions options) {
    const int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status != ARES_SUCCESS) {
        return fail(Error::wrap("a biblioteca c-ares não pôde ser iniciada",
                                Error::message(std::string("c-ares: ") + ares_strerror(status))));
    }
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wakeFd < 0) {
        // Saved first, as the cleanup may change errno.
        const int err = errno;
        ares_library_cleanup();
        return fail(systemFailure(err, "eventfd"));
    }
    try {
        // The raw pointer stays valid when the unique_ptr moves into the Resolver, because the
        // Impl itself does not move.
        impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        ares_library_cleanup();
        return fail(systemFailure(e.code(), "std::thread"));
    }
    return std::unique_ptr<Resolver>(new Resolver(std::move(impl)));
}

Resolver::Resolver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Resolver::~Resolver() {
    stop();
    impl_.reset();
    ares_library_cleanup();
}

void Resolver::resolve(const std::string& name, Done done) {
    Impl& impl = *impl_;
    // The answer given if the resolver is stopping; a fresh cache entry replaces it.
    Expected<std::string> now = fail(Error::message("falha ao resolver o nome"));
    {
        std::lock_guard lock(impl.m);
        if (!impl.stopping) {
            const auto cached = impl.cache.find(name);
            if (cached != impl.cache.end() && cached->second.expires > SteadyClock::now()) {
                now = cached->second.address;
            } else {
                // Of two calls for the same name before its answer, the first queues it and wakes
                // the helper, the second just adds its callback, and one query serves both.
                auto [it, first] = impl.waiting.try_emplace(name);
                it->second.push_back(std::move(done));
                if (first) impl.toAsk.push_back(name);
                if (first) impl.wake();
                return;
            }
        }
    }
    done(std::move(now));
}

void Resolver::stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.m);
        if (impl.stopping && !impl.thread.joinable()) return;
        impl.stopping = true;
        // Cleared before the join, so an answer arriving meanwhile finds no callbacks. One whose
        // callbacks were already taken out may still run them, and the join waits for it.
        impl.waiting.clear();
    }
    impl.wake();
    if (impl.thread.joinable()) impl.thread.join();
}

}  // namespace corvane::monitor::poll
