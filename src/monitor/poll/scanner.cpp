#include "monitor/poll/scanner.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <unordered_map>

#include "monitor/poll/connect_probes.h"
#include "monitor/poll/descriptor_limit.h"
#include "monitor/poll/scan_identify.h"
#include "monitor/poll/system_failure.h"

namespace corvane::monitor::poll {
namespace {

using Clock = std::chrono::steady_clock;

// The scan whose thread this is, if any: onFound may call stop() or start()
// there, where waiting for the control lock or the thread itself would
// never end.
thread_local const Scanner* currentScanner = nullptr;
thread_local Scanner::Run* currentRun = nullptr;

// Connect attempts the descriptor limit leaves room for, beside what the
// rest of the agent keeps open.
std::size_t connectBudget(std::size_t wanted) {
    const std::size_t limit = raiseDescriptorLimit();
    const std::size_t room = limit > 512 ? limit - 256 : limit / 2;
    return std::max<std::size_t>(1, std::min(wanted, room));
}

// The answers of identifications, handed from whatever thread `identify`
// calls back on to the scan's thread. Shared with every callback, so that
// one arriving after the scan ended finds it closed and is dropped.
struct Inbox {
    explicit Inbox(int fd) : wake(fd) {}
    ~Inbox() { ::close(wake); }

    void ring() const {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
    void post(std::uint64_t ticket, const PollResult& result) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            results.emplace_back(ticket, result);
        }
        ring();
    }
    std::vector<std::pair<std::uint64_t, PollResult>> take() {
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
        std::lock_guard lock(mutex);
        return std::exchange(results, {});
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        results.clear();
    }

    const int wake;  // eventfd: results waiting, or a stop request
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, PollResult>> results;
    bool closed = false;
};

// From now to `at`, rounded up so that `at` has passed when a wait of it
// ends; zero once `at` has passed.
std::chrono::milliseconds timeUntil(Clock::time_point at) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()), std::chrono::milliseconds(0));
}

Error busyError() {
    return Error::wrap("Já há uma busca em andamento; pare-a ou espere que termine antes de iniciar outra.",
                       Error::fromCode(std::make_error_code(kScanBusy), "busca"));
}

}  // namespace

struct Scanner::Run {
    struct Identifying {
        std::uint32_t address;
        Clock::time_point deadline;
    };

    ScanRange range;
    std::uint16_t port = 0;
    std::unique_ptr<ConnectProbes> probes;
    std::unique_ptr<ScanIdentifier> identifier;  // the scanner's own identification, if it is used
    std::shared_ptr<Inbox> inbox;
    std::atomic<bool> stopping{false};

    // The rest only on the scan's thread.
    std::uint64_t next = 0;  // the next address to probe; 64 bits: the range may end at 255.255.255.255
    std::vector<ConnectProbes::Ended> ended;  // attempts ended, not counted yet
    std::deque<std::uint32_t> toIdentify;
    std::unordered_map<std::uint64_t, Identifying> identifying;
    std::deque<std::uint64_t> identifyOrder;  // tickets in start order, hence deadline order
    std::uint64_t nextTicket = 1;
    std::vector<FoundMiner> pending;  // identified, not handed over yet
    Clock::time_point lastHanded;

    // Starts connect attempts while there is room and an address left.
    void startProbes() {
        while (!probes->full() && next <= range.last) {
            if (probes->start(static_cast<std::uint32_t>(next), ended) == ConnectProbes::Started::later) break;
            ++next;
        }
    }

    // Every address probed, and no attempt or identification left.
    bool done() const {
        return next > range.last && probes->inFlight() == 0 && toIdentify.empty() && identifying.empty();
    }

    // The time limit of the identification started first of those in
    // flight; forgets the tickets of those that ended.
    std::optional<Clock::time_point> firstDeadline() {
        while (!identifyOrder.empty() && !identifying.contains(identifyOrder.front())) identifyOrder.pop_front();
        if (identifyOrder.empty()) return std::nullopt;
        return identifying.at(identifyOrder.front()).deadline;
    }

    // Gives up the identifications whose time is up at `now`.
    void dropOverdue(Clock::time_point now) {
        while (!identifyOrder.empty()) {
            const auto it = identifying.find(identifyOrder.front());
            if (it != identifying.end() && it->second.deadline > now) break;
            if (it != identifying.end()) identifying.erase(it);
            identifyOrder.pop_front();
        }
    }
};

Scanner::Scanner(IdentifyFunction identify, FoundFunction onFound, ScannerOptions options)
    : identify_(std::move(identify)), onFound_(std::move(onFound)), options_(options) {
    if (options_.maxIdentifying == 0) options_.maxIdentifying = 1;
}

Scanner::Scanner(IdentifyFunction identify, FoundBatchFunction onFound, ScannerOptions options)
    : Scanner(std::move(identify), FoundFunction(), options) {
    onFoundBatch_ = std::move(onFound);
}

Scanner::~Scanner() { stop(); }

Expected<ScanState> Scanner::start(const ScanRange& range, std::uint16_t port) {
    if (currentScanner == this) return fail(busyError());
    std::lock_guard control(control_);
    {
        std::lock_guard lock(stateMutex_);
        if (state_.running) return fail(busyError());
    }
    joinThread();  // the last scan's thread, already at its end

    auto run = std::make_shared<Run>();
    run->range = range;
    run->port = port;
    auto probes = ConnectProbes::create(port, connectBudget(options_.maxConnecting), options_.connectTimeout);
    if (!probes) return fail(Error::wrap("não foi possível iniciar a busca: %w", probes.error()));
    run->probes = std::move(*probes);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail(Error::wrap("não foi possível iniciar a busca: %w", systemFailure(errno, "eventfd")));
    run->inbox = std::make_shared<Inbox>(wake);
    if (Error err = run->probes->watch(wake)) return fail(Error::wrap("não foi possível iniciar a busca: %w", err));
    if (!identify_) {
        ScanIdentifyOptions identifyOptions;
        identifyOptions.deadline = options_.identifyDeadline;
        auto identifier = ScanIdentifier::start(identifyOptions);
        if (!identifier) return fail(Error::wrap("não foi possível iniciar a busca: %w", identifier.error()));
        run->identifier = std::move(*identifier);
    }

    ScanState initial;
    initial.running = true;
    initial.range = range.text;
    initial.port = port;
    initial.total = range.count();
    {
        std::lock_guard lock(stateMutex_);
        state_ = initial;
    }
    run_ = run;
    thread_ = std::thread([this, run] { execute(*run); });
    return initial;
}

void Scanner::stop() {
    if (currentScanner == this) {  // from onFound: the loop ends once it returns
        currentRun->stopping = true;
        return;
    }
    std::lock_guard control(control_);
    if (run_) {
        run_->stopping = true;
        run_->inbox->ring();
    }
    joinThread();
}

void Scanner::joinThread() {
    if (thread_.joinable()) thread_.join();
    run_.reset();
}

ScanState Scanner::state() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

bool Scanner::waitUntilDone(std::chrono::milliseconds limit) const {
    std::unique_lock lock(stateMutex_);
    return ended_.wait_for(lock, limit, [this] { return !state_.running; });
}

void Scanner::execute(Run& run) {
    currentScanner = this;
    currentRun = &run;
    run.next = run.range.first;
    run.lastHanded = Clock::now();
    while (!run.stopping) {
        run.startProbes();
        recordEnded(run);
        startIdentifying(run);
        if (run.done()) break;
        const auto woke = run.probes->wait(waitLimit(run), run.ended);
        if (!woke) break;  // epoll failed: the scan ends with what it has
        recordEnded(run);
        if (*woke) takeAnswers(run);
        const auto now = Clock::now();
        if (now - run.lastHanded >= options_.foundBatchPeriod) handOver(run);
        run.dropOverdue(now);
    }
    finish(run);
}

void Scanner::recordEnded(Run& run) {
    if (run.ended.empty()) return;
    std::uint64_t accepted = 0;
    for (const auto& probe : run.ended) {
        if (!probe.accepted) continue;
        ++accepted;
        run.toIdentify.push_back(probe.address);
    }
    std::lock_guard lock(stateMutex_);
    state_.probed += run.ended.size();
    state_.accepted += accepted;
    run.ended.clear();
}

void Scanner::startIdentifying(Run& run) {
    while (run.identifying.size() < options_.maxIdentifying && !run.toIdentify.empty()) {
        const std::uint32_t address = run.toIdentify.front();
        run.toIdentify.pop_front();
        const std::uint64_t ticket = run.nextTicket++;
        run.identifying.emplace(ticket, Run::Identifying{address, Clock::now() + options_.identifyTimeout});
        run.identifyOrder.push_back(ticket);
        auto done = [inbox = run.inbox, ticket](const PollResult& result) { inbox->post(ticket, result); };
        if (run.identifier) {
            run.identifier->identify(formatIPv4(address), run.port, std::move(done));
        } else {
            identify_(formatIPv4(address), run.port, std::move(done));
        }
    }
}

std::chrono::milliseconds Scanner::waitLimit(Run& run) const {
    auto limit = std::chrono::milliseconds(-1);
    if (const auto deadline = run.firstDeadline()) limit = timeUntil(*deadline);
    if (!run.pending.empty()) {
        const auto left = timeUntil(run.lastHanded + options_.foundBatchPeriod);
        limit = limit.count() < 0 ? left : std::min(limit, left);
    }
    return limit;
}

void Scanner::takeAnswers(Run& run) {
    for (auto& [ticket, result] : run.inbox->take()) {
        const auto it = run.identifying.find(ticket);
        if (it == run.identifying.end()) continue;  // timed out already
        const std::uint32_t address = it->second.address;
        run.identifying.erase(it);
        if (!run.stopping) report(run, address, result);
    }
}

void Scanner::report(Run& run, std::uint32_t address, const PollResult& result) {
    if (result.family == miners::Family::unknown) return;  // accepts, but does not speak the miner API
    if (onFoundBatch_) {
        run.pending.push_back(FoundMiner{formatIPv4(address), run.port, result});
        return;
    }
    const std::string host = formatIPv4(address);
    if (onFound_) onFound_(host, run.port, result);
    std::lock_guard lock(stateMutex_);
    state_.found.push_back(host + ":" + std::to_string(run.port));
}

void Scanner::handOver(Run& run) {
    run.lastHanded = Clock::now();
    if (run.pending.empty()) return;
    if (onFoundBatch_) onFoundBatch_(run.pending);
    std::lock_guard lock(stateMutex_);
    for (const FoundMiner& miner : run.pending) state_.found.push_back(miner.host + ":" + std::to_string(miner.port));
    run.pending.clear();
}

void Scanner::finish(Run& run) {
    // Identified before the end or the stop: still the user's to keep.
    handOver(run);
    run.identifier.reset();  // closes the exchanges still in flight
    run.inbox->close();
    run.probes.reset();  // closes the attempts still in flight
    {
        std::lock_guard lock(stateMutex_);
        state_.running = false;
    }
    ended_.notify_all();
    currentScanner = nullptr;
    currentRun = nullptr;
}

}  // namespace corvane::monitor::poll
