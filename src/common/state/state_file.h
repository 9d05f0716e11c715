// The agent's "state.json" as a whole file: where it is, what reading it
// gives, and the one read-modify-write both programs change it through (same
// normal form, atomic replacement, mode 0600, every other member kept).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/state/state_json.h"

namespace corvane::state {

// The user configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config. Fails with the home lookup's error or "$HOME is
// not defined" for a blank HOME.
Expected<std::string> configBase();

// <config>/Corvane/state.json.
Expected<std::string> statePath();

// The file's top-level object; an empty one when the file does not exist or
// holds just null. Fails with readContent()'s error, or with "state.json
// existente e invalido: %w" when the content is not JSON or not an object.
Expected<json::Value> read(const std::string& path);

// The file's bytes, read without following a link at `path` and without
// waiting on a FIFO. Fails with the open's error (is(no_such_file_or_directory)
// when there is none), with a Portuguese error that
// is(too_many_symbolic_link_levels) for a link, which is left alone, or with
// "state.json não é um arquivo comum" for anything but a regular file.
Expected<std::string> readContent(const std::string& path);

// The same for content already read.
Expected<json::Value> parseContent(std::string_view content);

// What update() does with a file that is not a state file.
enum class IfInvalid {
    refuse,    // fail with read()'s error and leave the file as it is
    keepCopy,  // copy it to "<path>.invalid-<UTC time>" and start afresh
};

struct Updated {
    std::string invalidCopy;  // the copy made under IfInvalid::keepCopy, or ""
    // The file as written, looked at before another update could replace it
    // (none when that look failed): a reader that keeps what it wrote can
    // tell its own write from a later one.
    std::optional<struct stat> written;
};

// Changes the members of the state file: reads it, lets `change` edit the
// top-level members, and writes it back in the normal form with mode 0600
// whatever the umask, beside-then-rename; a link at `path` or at its ".new"
// name is never written through. The folder must exist. Other updates through this
// function (in any process) wait for each other. Fails with read()'s error,
// the error `change` returns, or the write's error; the file is then left
// as it was.
Expected<Updated> update(const std::string& path, const std::function<Error(json::Value::Object&)>& change,
                         IfInvalid ifInvalid = IfInvalid::refuse);

}  // namespace corvane::state
