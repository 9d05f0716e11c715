// The file keeper of secret_store.h: the secrets where the session has no
// keyring to hold them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>

#include "common/atomic_write.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/private_dir.h"
#include "common/state/state_file.h"
#include "common/text.h"
#include "monitor/desktop/secret_store.h"

namespace corvane::monitor::desktop {
namespace {

// Far more than a few tokens and addresses: a bigger file is not ours.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Messages for the user mostly carry the bare file name; those about a failed system call carry
// the whole path.
std::string name(const std::string& path) { return paths::baseName(path); }

// Walks the text one decoded character at a time and stops at the first invalid sequence; empty
// text is valid.
bool isUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const text::Decoded decoded = text::decodeUtf8(text, at);
        if (!decoded.valid) return false;
        at += decoded.length;
    }
    return true;
}

// The descriptor closed on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The file's secrets; none when there is no file. A file with any mode but
// 0600 is set to 0600 first (`narrowed` is told). Fails on a link, on
// anything but a regular file, and on content that is not an object of
// strings: the content itself never goes into the error.
Expected<boost::json::object> readSecrets(const std::string& path,
                                          const std::function<void(const std::string&)>& narrowed) {
    // O_NOFOLLOW refuses a link as the last part of the path. O_NONBLOCK keeps the open from
    // hanging when the path is a FIFO without a writer, so that the S_ISREG check below can reject
    // it.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // Saved at once, because building the messages below may change errno.
        const int err = errno;
        if (err == ENOENT) return boost::json::object{};
        if (err == ELOOP)
            return fail(Error::wrap(name(path) + " é um link simbólico; o Corvane não o segue: %w",
                                    Error::fromErrno(ELOOP, "open " + path)));
        return fail(Error::fromErrno(err, "open " + path));
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so that type, mode and size belong to the very file
    // that is read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno(errno, "fstat " + path));
    if (!S_ISREG(st.st_mode)) return fail(Error::message(path + " não é um arquivo comum"));
    // The mask takes in the setuid, setgid and sticky bits too, so 04600 is also set back to 0600.
    // A mode of 0644 is reported as "0644".
    if (const mode_t mode = st.st_mode & 07777; mode != 0600) {
        if (::fchmod(fd.get(), 0600) != 0)
            return fail(Error::wrap("não foi possível restringir " + name(path) + " ao usuário: %w",
                                    Error::fromErrno(errno, "fchmod " + path)));
        if (narrowed) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
            narrowed("permissões de " + path + " eram " + octal + "; restritas ao usuário (0600)");
        }
    }
    // Exactly 1 MiB (1048576 bytes) still passes. The check in the read loop repeats the limit
    // because the file may grow after fstat.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize)
        return fail(Error::message(name(path) + " inválido: grande demais"));

    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::fromErrno(errno, "read " + path));
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > kMaxFileSize) return fail(Error::message(name(path) + " inválido: grande demais"));
    }

    boost::system::error_code ec;
    // An empty file is not valid JSON and fails here, unlike a missing one, which counts as having
    // no secrets.
    boost::json::value parsed = boost::json::parse(content, ec);
    const auto invalid = [&](std::string_view why) {
        return fail(Error::message(name(path) + " inválido: " + std::string(why)));
    };
    if (ec) return invalid("não é JSON");
    if (!parsed.is_object()) return invalid("não é um objeto");
    // get and all call get_string() on the values without asking their type; this check is what
    // lets them.
    for (const auto& member : parsed.get_object())
        if (!member.value().is_string()) return invalid("um valor não é texto");
    return std::move(parsed.get_object());
}

// Writes the whole object each time, so the caller must pass every secret that is to stay, not
// just the changed one.
Error writeSecrets(const std::string& path, const boost::json::object& secrets) {
    const std::string folder = paths::dirName(path);
    if (!files::isDirectory(folder)) {
        if (Error e = files::makePrivateDir(folder))
            return Error::wrap("não foi possível criar " + folder + ": %w", e);
    }
    return files::writeAtomic(path, boost::json::serialize(secrets) + "\n", 0600, files::Mode::exact);
}

}  // namespace

// The secrets live in the folder of the state file; when that path cannot be found, its error is
// passed on.
Expected<std::string> secretFilePath() {
    auto state = state::statePath();
    if (!state) return fail(state.error());
    return paths::join({paths::dirName(*state), "secrets.json"});
}

// The path may hold an error. The keeper can still be built, and each operation then returns that
// error without touching the disk.
FileSecretKeeper::FileSecretKeeper(Expected<std::string> path, std::function<void(const std::string&)> onNarrowed)
    : path_(std::move(path)), onNarrowed_(std::move(onNarrowed)) {}

// Reads the file, changes one entry and writes everything back. When the reading fails nothing is
// written, so a damaged file is not replaced by one holding the new secret alone.
Error FileSecretKeeper::put(const std::string& key, const std::string& secret) {
    if (!path_) return path_.error();
    // JSON holds text only; the keyring takes any bytes.
    if (!isUtf8(secret)) return Error::message("o segredo não é texto UTF-8 e não pode ir para " + name(*path_));
    // Held from the read to the write: otherwise two calls on this keeper could both read the old
    // content, and the later write would lose the other's secret.
    std::lock_guard lock(mutex_);
    auto secrets = readSecrets(*path_, onNarrowed_);
    if (!secrets) return secrets.error();
    (*secrets)[key] = secret;
    return writeSecrets(*path_, *secrets);
}

Expected<std::optional<std::string>> FileSecretKeeper::get(const std::string& key) {
    if (!path_) return fail(path_.error());
    std::lock_guard lock(mutex_);
    auto secrets = readSecrets(*path_, onNarrowed_);
    if (!secrets) return fail(secrets.error());
    const auto found = secrets->find(key);
    // An absent key, or no file at all, is a success with an empty optional; errors are kept for a
    // file that could not be read.
    if (found == secrets->end()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(found->value().get_string()));
}

Error FileSecretKeeper::erase(const std::string& key) {
    if (!path_) return path_.error();
    std::lock_guard lock(mutex_);
    auto secrets = readSecrets(*path_, onNarrowed_);
    if (!secrets) return secrets.error();
    // Nothing to erase means nothing to write, so erasing an unknown key does not create the file.
    if (!secrets->erase(key)) return {};
    // Erasing the last secret leaves a file with an empty object; only remove() deletes the file
    // itself.
    return writeSecrets(*path_, *secrets);
}

// Gives copies of all pairs; openSecretKeeper uses them to move the secrets into the keyring.
Expected<std::vector<std::pair<std::string, std::string>>> FileSecretKeeper::all() {
    if (!path_) return fail(path_.error());
    std::lock_guard lock(mutex_);
    auto secrets = readSecrets(*path_, onNarrowed_);
    if (!secrets) return fail(secrets.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& member : *secrets) out.emplace_back(member.key(), member.value().get_string());
    return out;
}

Error FileSecretKeeper::remove() {
    if (!path_) return path_.error();
    std::lock_guard lock(mutex_);
    // A file that is already gone is the wanted result, so ENOENT is a success.
    if (::unlink(path_->c_str()) != 0 && errno != ENOENT) return Error::fromErrno(errno, "unlink " + *path_);
    return {};
}

}  // namespace corvane::monitor::desktop
