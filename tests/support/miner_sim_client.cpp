/*
 * Starts the simulator as a child process and talks to it over a Unix socket. `MinerSim::start`
 * checks the addresses, writes a configuration into a fresh temporary folder, spawns the program
 * and waits for "ready" on its standard output. After that `command` sends one line and reads one
 * line back; the endpoint methods build such lines on top of it. The object holds the folder, the
 * child's pid and the control connection, and `running()` depends on the pid alone, so paths that
 * end the child must reset it to -1. `stop` closes the connection, ends the child and reaps it.
 */
#include "miner_sim_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_env.h"
#include "test_locations.h"
#include "time_limits.h"

extern char** environ;

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever"; a deadline already passed
// must make it return at once.
int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<std::int64_t>(left, 0));
}

std::string readAll(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Waits for `pid` up to `limit`; true when it ended (status in `status`).
bool reapWithin(pid_t pid, int& status, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, so waiting longer is pointless;
        // `status` then keeps the value the caller gave it.
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The blocks 127.0.<n>.0/24 this test program claimed in its CMakeLists.txt.
std::set<unsigned> claimedBlocks() {
    std::set<unsigned> blocks;
    std::istringstream in(::corvane::test::location::addressBlocks);
    // Reads numbers separated by white space and stops at the first thing that is not one.
    for (unsigned n; in >> n;) blocks.insert(n);
    return blocks;
}

// Whether miners may listen from `first` on for `count` addresses: every one
// lies in a block this program claimed, so that no other test program run
// beside it binds or scans them.
Error checkClaimed(const std::string& first, std::size_t count) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, first.c_str(), &parsed) != 1) return Error::message("not an IPv4 address: " + first);
    const std::uint32_t start = ntohl(parsed.s_addr);
    // Kept in 64 bits so that a range ending near the top of the address space cannot wrap below
    // `start`. A count of 0 is treated like 1.
    const std::uint64_t end = std::uint64_t{start} + (count == 0 ? 0 : count - 1);
    const std::set<unsigned> blocks = claimedBlocks();
    for (std::uint64_t address = start; address <= end; address = (address | 0xff) + 1) {
        const unsigned block = static_cast<unsigned>(address >> 8 & 0xff);
        // The upper 16 bits must be 127.0 (0x7f00); the third byte alone would also match a block
        // number in another network.
        if (address >> 16 != 0x7f00 || !blocks.contains(block)) {
            return Error::message("miners at " + first + " (" + std::to_string(count) +
                                  " addresses) leave the loopback blocks this test program claimed (\"" +
                                  ::corvane::test::location::addressBlocks +
                                  "\" of 127.0.<n>.0/24): claim them with ADDRESSES in its CMakeLists.txt");
        }
    }
    return {};
}

}  // namespace

MinerSim::MinerSim() = default;

MinerSim::~MinerSim() { (void)stop(); }

std::string MinerSim::profilePath(std::string_view nameOrPath) {
    if (nameOrPath.starts_with('/')) return std::string(nameOrPath);
    return std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/miners/" + std::string(nameOrPath) + ".json";
}

nlohmann::ordered_json profileJson(std::string_view nameOrPath) {
    return nlohmann::ordered_json::parse(readFile(MinerSim::profilePath(nameOrPath)));
}

std::vector<std::string> recordedProfiles() {
    std::vector<std::string> names;
    const std::filesystem::path folder = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "fixtures" / "miners";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // The stem is the form `MinerSim::profilePath` accepts, so these names can be passed
        // straight back to it.
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    }
    // Directory iteration has no defined order; sorting gives tests the same sequence on every
    // machine.
    std::sort(names.begin(), names.end());
    return names;
}

// `stop` keeps the folder, so the path and the error output remain available after the simulator
// has ended.
std::string MinerSim::controlPath() const { return dir_ ? *dir_ / "control.sock" : std::string(); }

std::string MinerSim::errorOutput() const { return dir_ ? readAll(*dir_ / "stderr.log") : std::string(); }

Error MinerSim::start(const std::vector<SimMiner>& miners, const SimFarm& farm, std::chrono::milliseconds timeout) {
    if (running()) return Error::message("the simulator is already running");
    for (const SimMiner& miner : miners) {
        if (Error err = checkClaimed(miner.address, 1)) return err;
    }
    if (farm.count > 0) {
        if (Error err = checkClaimed(farm.first, farm.count)) return err;
    }
    // Made only after the address checks, so a refused start leaves the previous run's folder and
    // its error log in place.
    dir_ = std::make_unique<TempDir>();

    nlohmann::json config = {{"control", controlPath()}, {"miners", nlohmann::json::array()}};
    for (const SimMiner& miner : miners) {
        nlohmann::json item = {{"address", miner.address},
                               {"port", miner.port},
                               {"profile", profilePath(miner.profile)},
                               {"behaviour", miner.behaviour}};
        // The member is left out when there is no alternate, since `profilePath` would turn an
        // empty name into a path ending in "/.json".
        if (!miner.alternate.empty()) item["alternate"] = profilePath(miner.alternate);
        config["miners"].push_back(std::move(item));
    }
    if (farm.count > 0) {
        nlohmann::json profiles = nlohmann::json::array();
        for (const std::string& profile : farm.profiles) profiles.push_back(profilePath(profile));
        config["farm"] = {{"first", farm.first}, {"count", farm.count}, {"port", farm.port}, {"profiles", profiles}};
    }
    const std::string configPath = *dir_ / "config.json";
    writeFile(configPath, config.dump(2));

    int out[2];
    // Close-on-exec keeps both original descriptors out of the child; the dup2 action below gives
    // it the write end as standard output. Once the parent has closed its own copy of that end, a
    // child that dies early shows up as end of file instead of a silent wait until the deadline.
    if (::pipe2(out, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string errPath = *dir_ / "stderr.log";
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string program = CORVANE_MINERSIM;
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--config"),
                               const_cast<char*>(configPath.c_str()), nullptr};
    // posix_spawn returns the error number instead of setting errno, which is why `spawned` is
    // what gets reported below.
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        // `running()` tests the pid, and its value is unspecified after a failed spawn.
        pid_ = -1;
        ::close(out[0]);
        return Error::fromErrno(spawned, "cannot start " + program);
    }

    std::string said;
    const auto deadline = Clock::now() + scaledLimit(timeout);
    // The line may arrive in pieces, so input is gathered until a newline, end of file, an error
    // or the deadline.
    while (said.find('\n') == std::string::npos) {
        pollfd wait{out[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // The whole text must match: a different first line, or more output in the same read, counts
    // as a failed start.
    if (said == "ready\n") return {};

    const bool timedOut = said.empty() && Clock::now() >= deadline;
    ::kill(pid_, SIGKILL);
    // The child may still be running here, for example after an unexpected line. It is killed and
    // reaped before the pid is forgotten, as `stop` could no longer find it afterwards.
    int status = 0;
    reapWithin(pid_, status, std::chrono::seconds(5));
    pid_ = -1;
    if (timedOut) return Error::message("the simulator was not ready in time");
    return Error::message("the simulator did not start: " + errorOutput());
}

Expected<std::string> MinerSim::command(std::string_view line) {
    if (!running()) return fail(Error::message("the simulator is not running"));
    // The first command opens the connection and later ones reuse it, until `stop` closes it.
    if (control_ < 0) {
        const std::string path = controlPath();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // `>=` keeps one byte for the terminating NUL, which comes from the zeroed structure
        // because `copy` does not add one.
        if (path.size() >= sizeof address.sun_path) return fail(Error::message("control path too long: " + path));
        path.copy(address.sun_path, path.size());
        control_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (control_ < 0) return fail(Error::fromErrno(errno, "control socket"));
        if (::connect(control_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(control_);
            control_ = -1;
            return fail(Error::fromErrno(error, "cannot reach " + path));
        }
    }
    std::string request(line);
    request += '\n';
    // MSG_NOSIGNAL turns a write to a simulator that has gone into an EPIPE error; a SIGPIPE would
    // end the test program.
    if (::send(control_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return fail(Error::fromErrno(errno, "control"));
    }
    std::string reply;
    // Loading a profile of several megabytes takes a sanitizer build a while.
    const auto deadline = Clock::now() + scaledLimit(std::chrono::seconds(5));
    while (reply.find('\n') == std::string::npos) {
        pollfd wait{control_, POLLIN, 0};
        if (::poll(&wait, 1, msLeft(deadline)) <= 0) return fail(Error::message("no answer to: " + std::string(line)));
        char buffer[512];
        const ssize_t n = ::recv(control_, buffer, sizeof buffer, 0);
        if (n <= 0) return fail(Error::message("control socket closed on: " + std::string(line)));
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    // Cuts the newline and whatever follows it, so the comparisons below see the bare answer.
    reply.resize(reply.find('\n'));
    if (reply == "ok") return std::string();
    // "ok 17" yields "17", while a bare "ok" yields an empty string above. The trailing space in
    // the prefix keeps a word such as "okay" from passing as success.
    if (reply.starts_with("ok ")) return reply.substr(3);
    if (reply.starts_with("error ")) return fail(Error::message(reply.substr(6)));
    return fail(Error::message("unexpected answer: " + reply));
}

namespace {

// Drops the answer's text for commands where success or failure is all that matters.
Error status(const Expected<std::string>& answer) { return answer ? Error() : answer.error(); }

}  // namespace

Error MinerSim::behaviour(std::string_view endpoint, std::string_view behaviour) {
    return status(command("behaviour " + std::string(endpoint) + " " + std::string(behaviour)));
}

Error MinerSim::set(std::string_view endpoint, std::string_view minerCommand, std::string_view pointer,
                    std::string_view jsonValue) {
    // Quoted as a JSON string when a member's name holds spaces ("MHS 5s").
    const bool quote = pointer.find(' ') != std::string_view::npos || pointer.starts_with('"');
    // `dump` adds the quotes and escapes any inside, so a pointer holding a b is sent as "a b" and
    // stays one argument.
    const std::string written = quote ? nlohmann::json(std::string(pointer)).dump() : std::string(pointer);
    return status(command("set " + std::string(endpoint) + " " + std::string(minerCommand) + " " + written + " " +
                          std::string(jsonValue)));
}

Error MinerSim::stopMiner(std::string_view endpoint) { return status(command("stop " + std::string(endpoint))); }

Error MinerSim::startMiner(std::string_view endpoint) { return status(command("start " + std::string(endpoint))); }

Expected<std::uint64_t> MinerSim::count(std::string_view endpoint) {
    auto answer = command("count " + std::string(endpoint));
    if (!answer) return fail(answer.error());
    try {
        // stoull throws both for text without a leading number and for a value too large; the two
        // end up as the same error.
        return std::stoull(*answer);
    } catch (const std::exception&) {
        return fail(Error::message("not a count: " + *answer));
    }
}

Error MinerSim::stop() {
    // Done before the running check, so the descriptor is released even when there is no child to
    // end.
    if (control_ >= 0) {
        ::close(control_);
        control_ = -1;
    }
    if (!running()) return {};
    ::kill(pid_, SIGTERM);
    int status = 0;
    Error result;
    if (!reapWithin(pid_, status, std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        reapWithin(pid_, status, std::chrono::seconds(5));
        // Reported as a failure even though SIGKILL follows, so a simulator that hangs on shutdown
        // is noticed by a test that checks the result.
        result = Error::message("the simulator did not end on SIGTERM");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result = Error::message("the simulator ended badly: " + errorOutput());
    }
    pid_ = -1;
    return result;
}

}  // namespace corvane::testing
