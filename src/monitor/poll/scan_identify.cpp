/*
 * Runs one first poll per address on a private event loop and reports its result or a time-out.
 * identify() posts to the loop's thread, where an entry with a PollJob and a deadline timer goes
 * into a map; whichever of ended() and overdue() comes first removes the entry and reports, so the
 * other finds nothing. The map needs no lock because the loop's thread alone uses it until stop()
 * has joined that thread.
 */
#include "monitor/poll/scan_identify.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "monitor/poll/poll_job.h"
#include "monitor/poll/resolver.h"
#include "monitor/poll/system_failure.h"

namespace corvane::monitor::poll {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Brackets keep an IPv6 address's colons apart from the port: "fe80::1" and 80 give
// "[fe80::1]:80".
std::string idOf(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

}  // namespace

struct ScanIdentifier::Impl {
    struct Identifying {
        std::shared_ptr<PollJob> job;
        std::unique_ptr<asio::steady_timer> deadline;
        std::function<void(const PollResult&)> done;
        PollTarget target;
        SteadyClock::time_point started;
    };

    ScanIdentifyOptions options;
    // Declared before the timers, jobs and context that use it, since members are destroyed in
    // reverse order. The 1 tells Asio that a single thread runs the loop.
    asio::io_context io{1};
    // Keeps io.run() from returning while no address is being identified; stop() ends it through
    // io.stop().
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::unique_ptr<Resolver> resolver;
    std::optional<PollContext> context;
    std::thread thread;
    // A lock, not a flag: it keeps two stop() calls from joining the thread at once.
    std::mutex stopping;

    // Only on the identifier's thread.
    std::unordered_map<std::uint64_t, Identifying> identifying;
    // Callbacks carry this key and not a pointer to the entry, so one that comes late looks up a
    // missing key and does nothing.
    std::uint64_t nextKey = 1;

    void identify(std::string host, std::uint16_t port, std::function<void(const PollResult&)> done) {
        const std::uint64_t key = nextKey++;
        Identifying entry;
        // Braces evaluate from left to right, so idOf() reads host before it is moved from.
        entry.target = PollTarget{idOf(host, port), std::move(host), port};
        entry.done = std::move(done);
        entry.started = SteadyClock::now();
        entry.deadline = std::make_unique<asio::steady_timer>(io, options.deadline);
        entry.deadline->async_wait([this, key](const boost::system::error_code& ec) {
            // Cancelling the timer sets an error code. If it had expired just before, the handler
            // still arrives without one, and overdue() finds the key gone.
            if (!ec) overdue(key);
        });
        entry.job = std::make_shared<PollJob>(*context, entry.target, MinerMemory{}, false,
                                              [this, key](PollJob&, PollResult result) {
                                                  ended(key, std::move(result));
                                              });
        const auto job = entry.job;
        // Stored before start(), so that an end reported even from within that call finds its
        // entry; the copied pointer is needed because entry has been moved from.
        identifying.emplace(key, std::move(entry));
        job->start();
    }

    void ended(std::uint64_t key, PollResult result) {
        const auto it = identifying.find(key);
        if (it == identifying.end()) return;
        const Identifying entry = std::move(it->second);  // the job is still running this call
        identifying.erase(it);
        entry.deadline->cancel();
        report(entry.done, result);
    }

    // The deadline passed with an exchange still in flight.
    void overdue(std::uint64_t key) {
        const auto it = identifying.find(key);
        if (it == identifying.end()) return;
        const Identifying entry = std::move(it->second);
        // Removed before abandon(), so that an end the job might report because of it is ignored
        // and done runs once.
        identifying.erase(it);
        PollResult result;
        result.id = entry.target.id;
        result.at = WallClock::now();
        // Measured from identify() on the loop's thread, so time spent queued before it is not
        // included.
        result.took = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - entry.started);
        // Known once the identification exchanges were answered; the first
        // readings after them are what was late.
        result.family = entry.job->memory().family;
        entry.job->abandon();
        const Error timedOut = Error::fromCode(std::make_error_code(std::errc::timed_out), "");
        result.snapshot = fail(Error::wrap("tempo esgotado", timedOut));
        report(entry.done, result);
    }

    // Called last by both ways out, after the entry has left the map, so a throwing callback
    // leaves no half-removed identification behind.
    static void report(const std::function<void(const PollResult&)>& done, const PollResult& result) {
        if (!done) return;
        try {
            done(result);
        } catch (const std::exception&) {
            // The caller's failure ends that identification only.
        }
    }

    // Asio allows run() to be called again after a handler's exception without a restart, and
    // handlers still queued go on. A normal return means that io.stop() was called.
    void run() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception&) {
                // A handler's failure ends that handler, not the identifier.
            }
        }
    }
};

ScanIdentifier::ScanIdentifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Expected<std::unique_ptr<ScanIdentifier>> ScanIdentifier::start(ScanIdentifyOptions options) {
    auto impl = std::make_unique<Impl>();
    // A zero or negative deadline would expire at once, so the default of 3000 ms takes its place.
    if (options.deadline <= std::chrono::milliseconds::zero()) options.deadline = ScanIdentifyOptions{}.deadline;
    impl->options = options;

    // A scan names addresses, never host names: the resolver is never asked,
    // and must not send anything if it were.
    ResolverOptions resolverOptions;
    resolverOptions.hostsFileOnly = true;
    auto resolver = Resolver::start(resolverOptions);
    if (!resolver) return fail(Error::wrap("não foi possível iniciar a identificação: %w", resolver.error()));
    impl->resolver = std::move(*resolver);

    miners::ExchangeOptions exchange;
    // With the defaults the connect limit stays 2000 ms; a deadline of 1000 ms would lower it to
    // 1000. These limits hold per exchange, while the timer in Impl::identify() bounds them all
    // together.
    exchange.connectTimeout = std::min(options.connectTimeout, options.deadline);
    exchange.exchangeTimeout = options.deadline;
    exchange.maxReplyBytes = options.maxReplyBytes;
    Impl* raw = impl.get();
    // The last member lets another thread hand a task to the loop's thread, where the jobs' state
    // may be touched.
    impl->context.emplace(PollContext{raw->io, *raw->resolver, exchange,
                                      [raw](std::function<void()> task) { asio::post(raw->io, std::move(task)); }});
    try {
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        impl->resolver->stop();
        const Error failure = systemFailure(e.code(), "std::thread");
        return fail(Error::wrap("não foi possível iniciar a identificação: %w", failure));
    }
    return std::unique_ptr<ScanIdentifier>(new ScanIdentifier(std::move(impl)));
}

ScanIdentifier::~ScanIdentifier() { stop(); }

void ScanIdentifier::identify(std::string host, std::uint16_t port, std::function<void(const PollResult&)> done) {
    Impl* raw = impl_.get();
    // Posted even when called from the loop's thread, so nextKey and the map are changed there
    // without a lock. Once the loop has stopped, the task does not run and done is not called.
    asio::post(raw->io, [raw, host = std::move(host), port, done = std::move(done)]() mutable {
        raw->identify(std::move(host), port, std::move(done));
    });
}

void ScanIdentifier::stop() {
    Impl& impl = *impl_;
    std::lock_guard lock(impl.stopping);
    // Makes run() return after the handler now running, without draining the queue. The join must
    // follow before the map is cleared, as that handler may be using it.
    impl.io.stop();
    if (impl.thread.joinable()) impl.thread.join();
    impl.resolver->stop();
    // The loop has ended: nothing runs the jobs' handlers any more.
    impl.identifying.clear();
}

}  // namespace corvane::monitor::poll
