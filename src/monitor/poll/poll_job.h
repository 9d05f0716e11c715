// The exchanges of one poll of one miner: identification while its family is
// unknown, the family's poll commands (joined with "+" where the firmware
// takes that, one request per command where it refuses), identification
// again when the replies show another family, and the snapshot at the end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/monotonic_resource.hpp>

#include "monitor/poll/poller.h"
#include "monitor/poll/resolver.h"
#include "monitor/miners/client.h"
#include "monitor/miners/family.h"

namespace corvane::monitor::poll {

// What the poller lends every job; outlives them all.
struct PollContext {
    boost::asio::io_context& io;
    Resolver& resolver;
    miners::ExchangeOptions exchange;
    // Runs `task` on the poller's thread (the resolver answers on its own).
    std::function<void(std::function<void()> task)> post;
};

// What the poller remembers of a device between polls.
struct MinerMemory {
    miners::Family family = miners::Family::unknown;
    bool oneCommandPerRequest = false;  // it refused joined commands
};

class PollJob : public std::enable_shared_from_this<PollJob> {
public:
    // Runs once on the poller's thread when the poll ends, unless abandoned.
    using Done = std::function<void(PollJob& job, PollResult result)>;

    // `checkFamily`: identify anew when a poll's replies show another family
    // (a regular poll; identification itself needs no check).
    PollJob(PollContext& context, PollTarget target, MinerMemory memory, bool checkFamily, Done done);
    ~PollJob();
    PollJob(const PollJob&) = delete;
    PollJob& operator=(const PollJob&) = delete;

    void start();
    // Stops at once: the exchange in flight is closed and `done` never runs.
    void abandon();

    // After the end: what to remember of the device for its next poll. A
    // miner that answered with replies we could not use is identified anew.
    MinerMemory memory() const;

private:
    // A poll's replies take some 10 to 30 KiB as values.
    static constexpr std::size_t kReplyMemoryBlock = 16 * 1024;
    // Where the blocks of replyMemory_ come from: blocks that earlier polls
    // of this thread gave back, before the heap. Thousands of polls a
    // second each taking and freeing tens of KiB kept the allocator busy
    // splitting and merging large chunks.
    static boost::json::storage_ptr replyBlocks();

    enum class Then { identified, polled, snapshot };

    void begin();
    void fetch(std::vector<std::string> commands, bool joined, Then then);
    void fetchNext();
    void send(std::string command);
    void onReply(const Expected<std::string>& bytes);
    void onJoinedReply(const Expected<std::string>& bytes);
    void onSingleReply(const Expected<std::string>& bytes);
    void fetched();
    void snapshot();
    void end(Expected<miners::Snapshot> snapshot);
    void clearReplies();

    PollContext& context_;
    PollTarget target_;
    MinerMemory memory_;
    bool checkFamily_;
    Done done_;

    std::string address_;
    std::chrono::steady_clock::time_point started_;
    // The decoded replies of this poll are built here; declared before them
    // so that it outlives them.
    boost::json::monotonic_resource replyMemory_{kReplyMemoryBlock, replyBlocks()};
    miners::Replies replies_;
    std::vector<std::string> commands_;
    std::size_t next_ = 0;
    std::string sent_;  // the command of the exchange in flight
    bool joined_ = false;
    Then then_ = Then::snapshot;
    Error lastError_;
    bool answered_ = false;      // some exchange brought bytes
    bool forgetFamily_ = false;  // ...and the poll failed all the same
    bool abandoned_ = false;
    std::shared_ptr<miners::Exchange> exchange_;
};

}  // namespace corvane::monitor::poll
