#include "monitor/poll/poll_job.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <new>
#include <vector>

namespace corvane::monitor::poll {

using SteadyClock = std::chrono::steady_clock;

namespace {

// Some firmwares answer a request they do not take by closing at once.
bool closedWithoutReply(const Error& error) { return error.is(std::errc::no_message_available); }

// ...or by closing without reading it, which resets the connection.
bool droppedRequest(const Error& error) {
    return closedWithoutReply(error) || error.is(std::errc::connection_reset);
}

bool refused(const Error& error) { return error.is(miners::ReplyError::refused); }

// The failure as an unreadable reply: its code tells the device's state
// (answeredUnusably), whatever the cause's own code was.
Error invalidReply(const Error& error) {
    if (error.is(miners::ReplyError::invalid)) return error;
    const Error invalid = Error::fromCode(make_error_code(miners::ReplyError::invalid), "");
    return Error::wrap("%w: " + error.text(), invalid);
}

std::string joinCommands(const std::vector<std::string>& commands) {
    std::string out;
    for (const auto& command : commands) {
        if (!out.empty()) out += '+';
        out += command;
    }
    return out;
}

// Keeps the blocks a thread's polls give back, up to a bound, and hands them
// out again for requests of the same size; other requests (a huge reply's,
// or one aligned beyond the usual) go to and from the heap. A block freed on
// another thread than the one that took it joins that thread's cache: it is
// plain heap memory. Each block carries its size in front: the JSON
// library's monotonic resource gives blocks back with a size other than the
// one it asked for.
class BlockCache final : public boost::container::pmr::memory_resource {
    static constexpr std::size_t kKept = 64;
    static constexpr std::size_t kLargest = 256 * 1024;
    static constexpr std::size_t kHeader = alignof(std::max_align_t);

    struct Kept {
        std::vector<std::byte*> blocks;  // each at its header
        ~Kept() {
            for (std::byte* block : blocks) ::operator delete(block);
        }
    };
    static Kept& kept() {
        thread_local Kept cache;
        return cache;
    }
    static std::size_t& sizeOf(std::byte* block) { return *reinterpret_cast<std::size_t*>(block); }

    void* do_allocate(std::size_t size, std::size_t alignment) override {
        if (alignment > kHeader) return ::operator new(size, std::align_val_t(alignment));
        auto& blocks = kept().blocks;
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
            if (sizeOf(*it) != size) continue;
            std::byte* block = *it;
            blocks.erase(std::next(it).base());
            return block + kHeader;
        }
        auto* block = static_cast<std::byte*>(::operator new(kHeader + size));
        sizeOf(block) = size;
        return block + kHeader;
    }

    void do_deallocate(void* memory, std::size_t, std::size_t alignment) override {
        if (alignment > kHeader) return ::operator delete(memory, std::align_val_t(alignment));
        std::byte* block = static_cast<std::byte*>(memory) - kHeader;
        auto& blocks = kept().blocks;
        if (sizeOf(block) <= kLargest && blocks.size() < kKept) {
            blocks.push_back(block);
            return;
        }
        ::operator delete(block);
    }

    bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

boost::json::storage_ptr PollJob::replyBlocks() {
    static BlockCache cache;
    return boost::json::storage_ptr(&cache);
}

bool answeredUnusably(const Error& failure) {
    return failure.is(miners::ReplyError::invalid) || failure.is(miners::ReplyError::refused) ||
           failure.is(std::errc::message_size);
}

PollJob::PollJob(PollContext& context, PollTarget target, MinerMemory memory, bool checkFamily, Done done)
    : context_(context),
      target_(std::move(target)),
      memory_(memory),
      checkFamily_(checkFamily),
      done_(std::move(done)) {}

PollJob::~PollJob() {
    abandon();
    clearReplies();
}

void PollJob::clearReplies() {
    // Values in a monotonic resource free nothing one by one: the resource
    // gives its blocks back in one step.
    replies_.clear();
    replyMemory_.release();
}

void PollJob::start() {
    started_ = SteadyClock::now();
    if (isAddressLiteral(target_.host)) {
        address_ = target_.host;
        begin();
        return;
    }
    context_.resolver.resolve(target_.host, [self = shared_from_this()](Expected<std::string> address) {
        auto& post = self->context_.post;
        post([self = std::move(self), address = std::move(address)]() mutable {
            if (self->abandoned_) return;
            if (!address) return self->end(fail(address.error()));
            self->address_ = std::move(*address);
            self->begin();
        });
    });
}

void PollJob::abandon() {
    abandoned_ = true;
    done_ = nullptr;
    if (exchange_) {
        exchange_->abandon();
        exchange_.reset();
    }
}

MinerMemory PollJob::memory() const {
    MinerMemory out = memory_;
    if (forgetFamily_) out.family = miners::Family::unknown;
    return out;
}

void PollJob::begin() {
    if (memory_.family == miners::Family::unknown) {
        fetch(miners::identifyCommands(), true, Then::identified);
    } else {
        fetch(miners::pollCommands(memory_.family), miners::acceptsJoinedCommands(memory_.family), Then::polled);
    }
}

void PollJob::fetch(std::vector<std::string> commands, bool joined, Then then) {
    commands_ = std::move(commands);
    then_ = then;
    next_ = 0;
    if (joined && !memory_.oneCommandPerRequest && commands_.size() > 1) {
        joined_ = true;
        send(joinCommands(commands_));
    } else {
        fetchNext();
    }
}

void PollJob::fetchNext() {
    joined_ = false;
    if (next_ < commands_.size()) {
        send(commands_[next_++]);
        return;
    }
    if (!replies_.empty()) return fetched();
    end(fail(lastError_.failed() ? lastError_ : Error::message("sem resposta")));
}

void PollJob::send(std::string command) {
    sent_ = std::move(command);
    // `this` stays valid: the exchange is abandoned when the job goes.
    exchange_ = miners::startExchange(context_.io, miners::Endpoint{address_, target_.port}, sent_,
                                      context_.exchange, [this](Expected<std::string> bytes) {
                                          const auto hold = shared_from_this();
                                          exchange_.reset();
                                          onReply(bytes);
                                          if (bytes) miners::reuseReplyBuffer(std::move(*bytes));
                                      });
}

void PollJob::onReply(const Expected<std::string>& bytes) {
    try {
        if (joined_) {
            onJoinedReply(bytes);
        } else {
            onSingleReply(bytes);
        }
    } catch (const std::exception&) {
        // Decoding is not meant to throw; if it does, this miner's poll fails
        // and the others go on.
        answered_ = true;
        end(fail(Error::fromCode(make_error_code(miners::ReplyError::invalid), "")));
    }
}

void PollJob::onJoinedReply(const Expected<std::string>& bytes) {
    if (!bytes) {
        if (!droppedRequest(bytes.error())) return end(fail(bytes.error()));
        memory_.oneCommandPerRequest = true;
        return fetchNext();
    }
    answered_ = true;
    auto decoded = miners::decodeReply(sent_, *bytes, boost::json::storage_ptr(&replyMemory_));
    if (!decoded) {
        if (!refused(decoded.error())) return end(fail(invalidReply(decoded.error())));
        memory_.oneCommandPerRequest = true;
        return fetchNext();
    }
    for (auto& [command, reply] : *decoded) replies_.insert_or_assign(command, std::move(reply));
    fetched();
}

void PollJob::onSingleReply(const Expected<std::string>& bytes) {
    if (!bytes) {
        // One command the firmware does not take; the others may be enough.
        if (!closedWithoutReply(bytes.error())) return end(fail(bytes.error()));
        lastError_ = bytes.error();
        return fetchNext();
    }
    answered_ = true;
    auto decoded = miners::decodeReply(sent_, *bytes, boost::json::storage_ptr(&replyMemory_));
    if (!decoded) {
        lastError_ = refused(decoded.error()) ? decoded.error() : invalidReply(decoded.error());
        return fetchNext();
    }
    for (auto& [command, reply] : *decoded) replies_.insert_or_assign(command, std::move(reply));
    fetchNext();
}

void PollJob::fetched() {
    switch (then_) {
        case Then::identified: {
            const miners::Family family = miners::identify(replies_);
            if (family == miners::Family::unknown) {
                return end(fail(invalidReply(Error::message("não é a API de um minerador"))));
            }
            memory_.family = family;
            std::vector<std::string> missing;
            for (const auto& command : miners::pollCommands(family)) {
                if (!replies_.contains(command)) missing.push_back(command);
            }
            if (missing.empty()) return snapshot();
            return fetch(std::move(missing), miners::acceptsJoinedCommands(family), Then::snapshot);
        }
        case Then::polled: {
            const miners::Family shown = miners::identify(replies_);
            if (checkFamily_ && shown != miners::Family::unknown && shown != memory_.family) {
                // Another firmware at this address: start over, once.
                checkFamily_ = false;
                memory_.family = miners::Family::unknown;
                clearReplies();
                return begin();
            }
            return snapshot();
        }
        case Then::snapshot:
            return snapshot();
    }
}

void PollJob::snapshot() {
    if (!miners::fromOneFirmware(replies_)) {
        const Error invalid = Error::fromCode(make_error_code(miners::ReplyError::invalid), "");
        return end(fail(Error::wrap("%w: as respostas vieram de dois firmwares diferentes", invalid)));
    }
    auto snapshot = miners::parseSnapshot(memory_.family, replies_);
    if (!snapshot) return end(fail(invalidReply(snapshot.error())));
    end(std::move(snapshot));
}

void PollJob::end(Expected<miners::Snapshot> snapshot) {
    // Some commands were answered and a later exchange broke off: the miner
    // is there, its replies are what is missing.
    if (!snapshot && answered_ && !answeredUnusably(snapshot.error())) {
        snapshot = fail(invalidReply(Error::message("resposta incompleta (" + snapshot.error().text() + ")")));
    }
    // Replies we could not use may come from another firmware than the one
    // we knew: identify it afresh next time.
    forgetFamily_ = !snapshot && answered_;
    clearReplies();
    PollResult result;
    result.id = target_.id;
    result.at = WallClock::now();
    result.took = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - started_);
    result.family = memory_.family;
    result.snapshot = std::move(snapshot);
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(*this, std::move(result));
}

}  // namespace corvane::monitor::poll
