#include "monitor/state_file.h"

#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/state/state_file.h"

namespace corvane::monitor {

Expected<std::string> statePath() { return state::statePath(); }

StartupSetting startupSettingFromJson(std::string_view content) {
    try {
        const auto state = nlohmann::json::parse(content);
        if (!state.is_object()) return StartupSetting::notConfigured;
        const auto settings = state.find("settings");
        if (settings == state.end() || !settings->is_object()) return StartupSetting::notConfigured;
        const auto value = settings->find("startWithSystem");
        if (value == settings->end() || !value->is_boolean()) return StartupSetting::notConfigured;
        return value->get<bool>() ? StartupSetting::enabled : StartupSetting::disabled;
    } catch (const nlohmann::json::exception&) {
        return StartupSetting::notConfigured;
    }
}

namespace {

// What tells one state file from another, or from itself before a change.
struct FileStamp {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& o) const {
        return path == o.path && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

std::mutex rememberedMutex;
std::optional<FileStamp> rememberedStamp;
StartupSetting rememberedSetting = StartupSetting::notConfigured;

}  // namespace

StartupSetting readStartupSetting() {
    const auto path = statePath();
    if (!path) return StartupSetting::notConfigured;
    // A FIFO or device under that name would block the read, and with it the
    // server that asked.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return StartupSetting::notConfigured;
    const FileStamp stamp{*path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    {
        std::lock_guard lock(rememberedMutex);
        if (rememberedStamp == stamp) return rememberedSetting;
    }
    const auto content = files::readFile(*path);
    if (!content) return StartupSetting::notConfigured;
    const StartupSetting setting = startupSettingFromJson(*content);
    // The file's times are coarse: two writes in one moment can leave the
    // same stamp. Only a file that had not changed for a second is
    // remembered, so that such a pair is always read afresh.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - st.st_mtim.tv_sec > 1 && now.tv_sec - st.st_ctim.tv_sec > 1) {
        std::lock_guard lock(rememberedMutex);
        rememberedStamp = stamp;
        rememberedSetting = setting;
    }
    return setting;
}

}  // namespace corvane::monitor
