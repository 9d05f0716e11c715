// One error type for every fallible operation of the installer and the agent.
//
// A default-constructed Error means success. A failed one carries a message,
// optionally the std::error_code the platform reported, and optionally the
// Error it wraps. Wrapping follows the "%w" rule: the wrapper's message is its
// format with the cause's full message put in place of "%w", and the cause is
// kept so callers can still ask what the underlying failure was.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane {

class [[nodiscard]] Error {
public:
    Error() = default;  // success

    // A plain failure with a fixed message and no cause.
    static Error message(std::string text);
    // A platform failure: "<what>: <strerror>", keeping the code.
    static Error fromCode(std::error_code code, std::string_view what);
    static Error fromErrno(int errnum, std::string_view what);
    // A failure whose message is `format` with the cause's message in place
    // of "%w"; the cause stays reachable through cause().
    static Error wrap(std::string_view format, const Error& cause);

    bool failed() const noexcept { return failed_; }
    explicit operator bool() const noexcept { return failed_; }

    const std::string& text() const noexcept { return message_; }
    // The code of this error or, failing that, of the nearest cause that has one.
    std::error_code code() const noexcept;
    const Error* cause() const noexcept { return cause_.get(); }

    // True when this error or any cause carries `code`.
    bool is(std::error_code code) const noexcept;
    bool is(std::errc code) const noexcept { return is(std::make_error_code(code)); }

private:
    bool failed_ = false;
    std::string message_;
    std::error_code code_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace corvane
