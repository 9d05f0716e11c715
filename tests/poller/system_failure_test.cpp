/*
 * Checks that systemFailure turns an errno, given as a std::error_code or a bare int, into an
 * Error with Portuguese text, while the original code and the name of the failed call can still be
 * read from it.
 */
#include "monitor/poll/system_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ios>

namespace corvane::monitor::poll {
namespace {

TEST(SystemFailure, ReadsInPortugueseAndKeepsTheCode) {
    struct Case {
        const char* what;
        std::error_code code;
        const char* text;
    };
    // Errno values come in both the generic and the system category here. A code with no wording
    // of its own falls back to its number, as EINVAL does with 22.
    const Case cases[] = {
        {"descriptors of this process", {EMFILE, std::generic_category()},
         "limite de arquivos abertos do programa atingido"},
        {"descriptors of the system", {ENFILE, std::generic_category()},
         "limite de arquivos abertos do sistema atingido"},
        {"memory", {ENOMEM, std::generic_category()}, "memória insuficiente"},
        {"socket buffers", {ENOBUFS, std::generic_category()}, "memória insuficiente"},
        {"a thread refused", {EAGAIN, std::system_category()}, "recursos do sistema esgotados"},
        {"permission", {EACCES, std::system_category()}, "permissão negada"},
        {"any other errno", {EINVAL, std::generic_category()}, "erro do sistema (código 22)"},
        // 1 is EPERM as an errno; in another category it means something else.
        {"another category", std::make_error_code(std::io_errc::stream), "erro do sistema (código 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Error error = systemFailure(c.code, "epoll_create1");
        EXPECT_EQ(error.text(), c.text);
        // ENOMEM and ENOBUFS share one text, so only this check tells them apart.
        EXPECT_TRUE(error.is(c.code));
        // Fatal, because the next line dereferences the cause.
        ASSERT_NE(error.cause(), nullptr);
        EXPECT_TRUE(error.cause()->text().starts_with("epoll_create1: ")) << error.cause()->text();
    }
    // An errno as the call left it: the same code as std::errc's.
    EXPECT_TRUE(systemFailure(EMFILE, "eventfd").is(std::errc::too_many_files_open));
}

}  // namespace
}  // namespace corvane::monitor::poll
