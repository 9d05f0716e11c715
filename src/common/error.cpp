/*
 * Builds failed Error values and searches the chains they form. Wrapping stores a shared copy of
 * the cause, so the caller's own Error may go away, and code and is walk from the outermost error
 * inwards through those copies.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace corvane {

Error Error::message(std::string text) {
    Error e;
    e.failed_ = true;
    e.message_ = std::move(text);
    return e;
}

Error Error::fromCode(std::error_code code, std::string_view what) {
    Error e;
    e.failed_ = true;
    e.code_ = code;
    e.message_ = what.empty() ? code.message() : std::string(what) + ": " + code.message();
    return e;
}

Error Error::fromErrno(int errnum, std::string_view what) {
    return fromCode(std::error_code(errnum, std::generic_category()), what);
}

Error Error::wrap(std::string_view format, const Error& cause) {
    Error e;
    e.failed_ = true;
    const auto at = format.find("%w");
    // Without "%w" the format is the whole message, but the cause is still attached below and
    // stays searchable.
    if (at == std::string_view::npos) {
        e.message_ = std::string(format);
    } else {
        e.message_.reserve(format.size() + cause.message_.size());
        e.message_.append(format.substr(0, at));
        e.message_.append(cause.message_);
        e.message_.append(format.substr(at + 2));
    }
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
}

std::error_code Error::code() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        if (e->code_) return e->code_;
    }
    return {};
}

bool Error::is(std::error_code code) const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        if (e->code_ && e->code_ == code) return true;
        // Codes of different categories can mean the same condition: ENOENT in the system category
        // matches std::errc::no_such_file_or_directory, which is in the generic one.
        if (e->code_ && e->code_.default_error_condition() == code.default_error_condition()) return true;
    }
    return false;
}

}  // namespace corvane
