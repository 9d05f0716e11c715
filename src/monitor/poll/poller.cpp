// With miners/client.cpp, the only file of the agent's miner side that sees
// Boost.Asio.
#include "monitor/poll/poller.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <deque>
#include <exception>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>

#include "monitor/poll/poll_job.h"
#include "monitor/poll/resolver.h"
#include "monitor/poll/system_failure.h"

namespace corvane::monitor::poll {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Polls due within this much of a wake-up start with it. Each device has a
// phase of its own, so that with thousands of them nearly every wake-up
// served one poll and set the loop's timer again (a system call each); this
// way a wake-up serves every poll of the next few milliseconds, which come
// that much early at most, and the interval between two polls of a device
// stays the same.
constexpr auto kWakeSlack = std::chrono::milliseconds(5);

struct Device {
    PollTarget target;
    MinerMemory memory;
    double phase = 0;  // where in each interval its polls fall, 0..1
    int failures = 0;  // in a row
    SteadyClock::time_point due;
    bool waiting = false;  // due, waiting for a free exchange
    std::shared_ptr<PollJob> job;
};

struct Due {
    SteadyClock::time_point at;
    std::uint64_t key;
    bool operator>(const Due& other) const { return at > other.at; }
};

std::string idOf(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

}  // namespace

struct Poller::Impl {
    PollerOptions options;
    std::function<void(PollResult)> onResult;

    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::steady_timer timer{io};
    std::unique_ptr<Resolver> resolver;
    std::optional<PollContext> context;
    std::thread thread;
    std::mutex stopping;

    // Only on the poller's thread. Devices are keyed by a number that is
    // never reused, so that stale entries of a removed device are told apart.
    SteadyClock::time_point epoch = SteadyClock::now();
    std::unordered_map<std::string, std::uint64_t> keys;
    std::unordered_map<std::uint64_t, Device> devices;
    std::unordered_map<std::uint64_t, std::shared_ptr<PollJob>> probes;  // identify() calls
    std::priority_queue<Due, std::vector<Due>, std::greater<>> schedule;
    std::deque<std::uint64_t> ready;  // due, in the order they fell due
    SteadyClock::time_point timerAt = SteadyClock::time_point::max();
    std::size_t inFlight = 0;
    std::uint64_t nextKey = 1;
    std::uint64_t added = 0;

    // Spreads the devices over the interval in the order they were listed:
    // the golden ratio's multiples leave no two phases close for long.
    double nextPhase() {
        const double phase = std::fmod(static_cast<double>(added++) * 0.6180339887498949, 1.0);
        return phase;
    }

    // The first of the device's slots (epoch + (k + phase) * interval) at or after `t`.
    SteadyClock::time_point nextSlot(const Device& device, SteadyClock::time_point t) const {
        const auto interval = std::chrono::duration_cast<SteadyClock::duration>(options.interval);
        if (interval <= SteadyClock::duration::zero()) return t;
        const auto offset = std::chrono::duration_cast<SteadyClock::duration>(interval * device.phase);
        const auto since = t - (epoch + offset);
        auto k = since / interval;
        if (since.count() > 0 && since % interval != SteadyClock::duration::zero()) ++k;
        if (since.count() < 0) k = 0;
        return epoch + offset + k * interval;
    }

    std::chrono::milliseconds retryDelay(int failures) const {
        const auto cap = std::max(options.interval, options.maxRetryDelay);
        auto delay = options.interval;
        for (int i = 1; i < failures && delay < cap; ++i) delay *= 2;
        return std::min(delay, cap);
    }

    void arm() {
        while (!schedule.empty()) {
            const Due& top = schedule.top();
            const auto it = devices.find(top.key);
            if (it != devices.end() && it->second.due == top.at && !it->second.job && !it->second.waiting) break;
            schedule.pop();  // stale
        }
        if (schedule.empty() || schedule.top().at >= timerAt) return;
        timerAt = schedule.top().at;
        timer.expires_at(timerAt);
        timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;  // set again meanwhile
            timerAt = SteadyClock::time_point::max();
            const auto now = SteadyClock::now();
            while (!schedule.empty() && schedule.top().at <= now + kWakeSlack) {
                const Due due = schedule.top();
                schedule.pop();
                const auto it = devices.find(due.key);
                if (it == devices.end() || it->second.due != due.at || it->second.job || it->second.waiting) continue;
                makeReady(due.key);
            }
            arm();
        });
    }

    void scheduleAt(std::uint64_t key, Device& device, SteadyClock::time_point at) {
        device.due = at;
        schedule.push(Due{at, key});
        arm();
    }

    void makeReady(std::uint64_t key) {
        if (inFlight < options.maxInFlight) return startPoll(key);
        devices.at(key).waiting = true;
        ready.push_back(key);
    }

    void pump() {
        while (inFlight < options.maxInFlight && !ready.empty()) {
            const std::uint64_t key = ready.front();
            ready.pop_front();
            if (const auto probe = probes.find(key); probe != probes.end()) {
                startProbe(probe->second);
                continue;
            }
            const auto it = devices.find(key);
            if (it == devices.end() || !it->second.waiting) continue;
            it->second.waiting = false;
            startPoll(key);
        }
    }

    void startPoll(std::uint64_t key) {
        Device& device = devices.at(key);
        const bool identified = device.memory.family != miners::Family::unknown;
        device.job = std::make_shared<PollJob>(*context, device.target, device.memory, identified,
                                               [this, key](PollJob& job, PollResult result) {
                                                   pollDone(key, job, std::move(result));
                                               });
        ++inFlight;
        device.job->start();
    }

    void pollDone(std::uint64_t key, PollJob& job, PollResult result) {
        --inFlight;
        const auto it = devices.find(key);
        if (it != devices.end() && it->second.job.get() == &job) {
            Device& device = it->second;
            const auto keep = std::move(device.job);  // the job is still running this call
            device.memory = job.memory();
            const auto now = SteadyClock::now();
            // A miner that answers, even unusably, keeps its interval: the
            // back-off spares the dead, and a miner between its replies for
            // so long would read as gone silent (offline) between polls.
            if (result.snapshot || answeredUnusably(result.snapshot.error())) {
                device.failures = 0;
                // At least half an interval after this poll began, so that a
                // first poll at once is not followed by another a moment later.
                const auto began = now - result.took;
                scheduleAt(key, device, nextSlot(device, std::max(now, began + options.interval / 2)));
            } else {
                ++device.failures;
                scheduleAt(key, device, now + retryDelay(device.failures));
            }
            report(onResult, std::move(result));
        }
        pump();
    }

    void startProbe(const std::shared_ptr<PollJob>& job) {
        ++inFlight;
        job->start();
    }

    template <class Callback>
    static void report(const Callback& callback, PollResult result) {
        if (!callback) return;
        try {
            callback(std::move(result));
        } catch (const std::exception&) {
            // The caller's failure is no reason to stop polling.
        }
    }

    void setTargets(std::vector<PollTarget> targets) {
        std::unordered_map<std::string, std::uint64_t> listed;
        for (auto& target : targets) {
            if (listed.contains(target.id)) continue;
            const auto it = keys.find(target.id);
            if (it != keys.end()) {
                const Device& known = devices.at(it->second);
                if (known.target.host == target.host && known.target.port == target.port) {
                    listed.emplace(target.id, it->second);
                    continue;
                }
                remove(it->second);
            }
            const std::uint64_t key = nextKey++;
            Device device;
            device.phase = nextPhase();
            device.target = std::move(target);
            listed.emplace(device.target.id, key);
            devices.emplace(key, std::move(device));
            makeReady(key);
        }
        for (const auto& [id, key] : keys) {
            if (!listed.contains(id)) remove(key);
        }
        keys = std::move(listed);
        pump();
    }

    void remove(std::uint64_t key) {
        const auto it = devices.find(key);
        if (it == devices.end()) return;
        if (it->second.job) {
            it->second.job->abandon();
            --inFlight;
        }
        devices.erase(it);
    }

    void setInterval(std::chrono::milliseconds interval) {
        if (interval <= std::chrono::milliseconds::zero() || interval == options.interval) return;
        options.interval = interval;
        const auto now = SteadyClock::now();
        for (auto& [key, device] : devices) {
            if (device.job || device.waiting || device.failures > 0) continue;
            scheduleAt(key, device, nextSlot(device, now));
        }
    }

    void identify(std::string host, std::uint16_t port, std::function<void(const PollResult&)> done) {
        const std::uint64_t key = nextKey++;
        PollTarget target{idOf(host, port), std::move(host), port};
        auto job = std::make_shared<PollJob>(
            *context, std::move(target), MinerMemory{}, false,
            [this, key, done = std::move(done)](PollJob&, PollResult result) {
                --inFlight;
                const auto keep = std::move(probes.at(key));
                probes.erase(key);
                report(done, std::move(result));
                pump();
            });
        probes.emplace(key, job);
        if (inFlight < options.maxInFlight) {
            startProbe(job);
        } else {
            ready.push_back(key);
        }
    }

    void run() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception&) {
                // A handler's failure ends that handler, not the poller.
            }
        }
    }
};

Poller::Poller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Expected<std::unique_ptr<Poller>> Poller::start(PollerOptions options,
                                                std::function<void(PollResult)> onResult) {
    auto impl = std::make_unique<Impl>();
    if (options.interval <= std::chrono::milliseconds::zero()) options.interval = std::chrono::seconds(10);
    if (options.maxInFlight == 0) options.maxInFlight = 1;
    impl->options = options;
    impl->onResult = std::move(onResult);

    ResolverOptions resolverOptions;
    resolverOptions.hostsFileOnly = options.hostsFileOnly;
    resolverOptions.queryTimeout = options.connectTimeout;
    auto resolver = Resolver::start(resolverOptions);
    if (!resolver) return fail(Error::wrap("não foi possível iniciar o resolvedor de nomes: %w", resolver.error()));
    impl->resolver = std::move(*resolver);

    miners::ExchangeOptions exchange;
    exchange.connectTimeout = options.connectTimeout;
    exchange.exchangeTimeout = options.exchangeTimeout;
    exchange.maxReplyBytes = options.maxReplyBytes;
    Impl* raw = impl.get();
    impl->context.emplace(PollContext{raw->io, *raw->resolver, exchange,
                                      [raw](std::function<void()> task) { asio::post(raw->io, std::move(task)); }});
    try {
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail(Error::wrap("não foi possível iniciar as consultas: %w", systemFailure(e.code(), "std::thread")));
    }
    return std::unique_ptr<Poller>(new Poller(std::move(impl)));
}

Poller::~Poller() { stop(); }

void Poller::setTargets(std::vector<PollTarget> targets) {
    Impl* raw = impl_.get();
    asio::post(raw->io, [raw, targets = std::move(targets)]() mutable { raw->setTargets(std::move(targets)); });
}

void Poller::setInterval(std::chrono::milliseconds interval) {
    Impl* raw = impl_.get();
    asio::post(raw->io, [raw, interval] { raw->setInterval(interval); });
}

void Poller::identify(std::string host, std::uint16_t port, std::function<void(const PollResult&)> done) {
    Impl* raw = impl_.get();
    asio::post(raw->io, [raw, host = std::move(host), port, done = std::move(done)]() mutable {
        raw->identify(std::move(host), port, std::move(done));
    });
}

void Poller::stop() {
    Impl& impl = *impl_;
    std::lock_guard lock(impl.stopping);
    impl.io.stop();
    if (impl.thread.joinable()) {
        // From inside a callback on the poller's own thread the loop just ends.
        if (impl.thread.get_id() == std::this_thread::get_id()) return;
        impl.thread.join();
    }
    impl.resolver->stop();
}

}  // namespace corvane::monitor::poll
