#include "common/state/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "common/atomic_write.h"
#include "common/env_dirs.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

namespace corvane::state {
namespace {

constexpr const char* kLinkMessage =
    "state.json é um link simbólico; o Corvane não o segue e o deixou como está";

Error invalid(const Error& why) { return Error::wrap("state.json existente e invalido: %w", why); }

json::Value emptyObject() {
    json::Value state;
    state.data.emplace<json::Value::Object>();
    return state;
}

// Holds an exclusive flock on the state file's folder, so that the agent
// and an installer never interleave their read-modify-write cycles. A
// folder that cannot be opened is not locked: the update still goes on,
// as it did before there was a lock.
class FolderLock {
public:
    explicit FolderLock(const std::string& dir) {
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
    return buffer;
}

// Writes `content` to a new file "<path>.invalid-<time>" (with "-2", "-3"...
// after it when that name is taken) and returns its path.
Expected<std::string> keepInvalidCopy(const std::string& path, std::string_view content) {
    const std::string base = path + ".invalid-" + utcStamp();
    for (int n = 1; n < 100; ++n) {
        const std::string copy = n == 1 ? base : base + "-" + std::to_string(n);
        const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(Error::fromErrno(errno, "open " + copy));
        }
        Error err = files::writeAll(fd, {content.data(), content.size()}, copy);
        if (::close(fd) != 0 && !err) err = Error::fromErrno(errno, "close " + copy);
        if (err) {
            ::unlink(copy.c_str());
            return fail(err);
        }
        return copy;
    }
    return fail(Error::fromErrno(EEXIST, "open " + base));
}

}  // namespace

Expected<std::string> configBase() {
    // The lookup makes "<HOME>/.config" of any HOME; of a blank one that is a
    // folder of blanks below the working folder, so only an absolute value counts.
    if (auto config = env::userConfigDir(); config && !text::isBlank(*config) && paths::isAbsolute(*config)) {
        return std::move(*config);
    }
    auto home = env::homeDir();
    if (!home) return fail(home.error());
    if (text::isBlank(*home)) return fail(Error::message("$HOME is not defined"));
    return paths::join({*home, ".config"});
}

Expected<std::string> statePath() {
    auto base = configBase();
    if (!base) return fail(base.error());
    return paths::join({*base, "Corvane", "state.json"});
}

Expected<json::Value> parseContent(std::string_view content) {
    auto parsed = json::parse(content);
    if (!parsed) return fail(invalid(parsed.error()));
    // A file holding just null holds no data: it counts as an empty state.
    if (std::holds_alternative<std::nullptr_t>(parsed->data)) return emptyObject();
    if (!parsed->isObject()) return fail(invalid(Error::message("the top-level value is not an object")));
    return std::move(*parsed);
}

Expected<std::string> readContent(const std::string& path) {
    // O_NONBLOCK: opening a FIFO planted under the name would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return fail(Error::wrap(kLinkMessage, Error::fromErrno(ELOOP, "open " + path)));
        return fail(Error::fromErrno(errno, "open " + path));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        if (folder) return fail(Error::fromErrno(EISDIR, "read " + path));
        return fail(Error::message("state.json não é um arquivo comum"));
    }
    std::string data;
    if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(Error::fromErrno(err, "read " + path));
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

Expected<json::Value> read(const std::string& path) {
    const auto content = readContent(path);
    if (!content) {
        if (content.error().is(std::errc::no_such_file_or_directory)) return emptyObject();
        return fail(content.error());
    }
    return parseContent(*content);
}

Expected<Updated> update(const std::string& path, const std::function<Error(json::Value::Object&)>& change,
                         IfInvalid ifInvalid) {
    const FolderLock lock(paths::dirName(path));
    Updated updated;
    json::Value state = emptyObject();
    std::optional<std::string> invalidContent;
    if (ifInvalid == IfInvalid::refuse) {
        auto read = state::read(path);
        if (!read) return fail(read.error());
        state = std::move(*read);
    } else {
        // Anything but a regular file (a link, a FIFO) is left alone.
        auto content = readContent(path);
        if (!content && !content.error().is(std::errc::no_such_file_or_directory)) return fail(content.error());
        if (content) {
            if (auto parsed = parseContent(*content)) {
                state = std::move(*parsed);
            } else {
                invalidContent = std::move(*content);
            }
        }
    }
    if (Error err = change(state.object())) return fail(err);
    const auto encoded = json::format(state);
    if (!encoded) return fail(encoded.error());
    if (invalidContent) {
        auto copy = keepInvalidCopy(path, *invalidContent);
        if (!copy) return fail(copy.error());
        updated.invalidCopy = std::move(*copy);
    }
    if (Error err = files::writeAtomic(path, *encoded, 0600, files::Mode::exact)) return fail(err);
    if (struct stat st {}; ::stat(path.c_str(), &st) == 0) updated.written = st;
    return updated;
}

}  // namespace corvane::state
