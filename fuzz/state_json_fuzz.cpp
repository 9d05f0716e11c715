// The monitor's state file: any bytes are read without a crash; what is
// accepted is written in the normal form, and that form is a fixed point:
// it parses again, formats to the same bytes and never ends in a line feed.
// Each accepted input also goes through saveStartupPreference as a whole
// state file, in a folder of the fuzzer's own under TMPDIR.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/files.h"
#include "installer/state_file.h"
#include "common/state/state_json.h"

namespace {

namespace json = corvane::state::json;
namespace files = corvane::files;

[[noreturn]] void failed(const char* what, std::string_view input) {
    std::fprintf(stderr, "invariant broken: %s (input of %zu bytes)\n", what, input.size());
    std::abort();
}

void check(bool ok, const char* what, std::string_view input) {
    if (!ok) failed(what, input);
}

// The configuration folder the preference is saved under, made once and
// removed when the fuzzer exits normally. Never destroyed, so that the exit
// handler can still read it.
const std::string& configDir() {
    static const std::string& dir = *[] {
        const char* base = std::getenv("TMPDIR");
        auto* pattern = new std::string(std::string(base && *base ? base : "/tmp") + "/corvane-state-fuzz-XXXXXX");
        if (::mkdtemp(pattern->data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        ::setenv("XDG_CONFIG_HOME", pattern->c_str(), 1);
        std::atexit([] { (void)files::removeAll(configDir()); });
        return pattern;
    }();
    return dir;
}

// What was accepted is written in the normal form, which is a fixed point.
void checkNormalForm(const json::Value& value, std::string_view input) {
    const auto first = json::format(value);
    check(first.has_value(), "an accepted document cannot be written", input);
    check(!first->empty() && first->back() != '\n', "the normal form ends in a line feed", input);
    const auto reparsed = json::parse(*first);
    check(reparsed.has_value(), "the normal form does not parse", input);
    const auto second = json::format(*reparsed);
    check(second.has_value(), "the reparsed normal form cannot be written", input);
    check(*second == *first, "writing the normal form again changes it", input);
}

// saveStartupPreference on a state file holding `input`, which the reader
// accepted: an object or null is rewritten in the normal form with the
// preference set; any other value is refused and the file left as it was.
void checkSavedPreference(const json::Value& value, std::string_view input) {
    const std::string statePath = configDir() + "/Corvane/state.json";
    if (files::makeDirs(configDir() + "/Corvane", 0700)) failed("cannot make the folder", input);
    if (files::writeFile(statePath, input, 0600)) failed("cannot write the state file", input);

    const bool enabled = input.size() % 2 == 1;
    const corvane::Error err = corvane::installer::saveStartupPreference(enabled);
    const auto written = files::readFile(statePath);
    check(written.has_value(), "the state file is gone", input);

    if (!value.isObject() && !std::holds_alternative<std::nullptr_t>(value.data)) {
        check(static_cast<bool>(err), "a state file without an object was accepted", input);
        check(*written == input, "a refused state file was changed", input);
        return;
    }
    check(!err, "a readable state file was refused", input);
    auto saved = json::parse(*written);
    check(saved.has_value() && saved->isObject(), "the saved state is not an object", input);
    const auto again = json::format(*saved);
    check(again.has_value() && *again == *written, "the saved state is not in the normal form", input);
    json::Value* settings = json::find(saved->object(), "settings");
    check(settings != nullptr && settings->isObject(), "the saved state has no settings object", input);
    const json::Value* start = json::find(settings->object(), "startWithSystem");
    const json::Value* configured = json::find(settings->object(), "startupConfigured");
    const json::Value* version = json::find(settings->object(), "desktopSetupVersion");
    check(start && std::get_if<bool>(&start->data) && *std::get_if<bool>(&start->data) == enabled,
          "startWithSystem is not the preference", input);
    check(configured && std::get_if<bool>(&configured->data) && *std::get_if<bool>(&configured->data),
          "startupConfigured is not true", input);
    check(version && std::get_if<double>(&version->data) && *std::get_if<double>(&version->data) == 1.0,
          "desktopSetupVersion is not 1", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parsed = json::parse(input);
    if (!parsed) return 0;
    checkNormalForm(*parsed, input);
    // Files are slow, and the refusal of unreadable state files is covered
    // by the unit tests: only accepted documents go through the file.
    checkSavedPreference(*parsed, input);
    return 0;
}
