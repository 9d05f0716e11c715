/*
 * Covers the error value: a default one means success, one built from errno carries a code, and
 * wrapping nests errors while their text is merged into one line.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Error, DefaultIsSuccess) {
    const Error ok;
    EXPECT_FALSE(ok);
    EXPECT_FALSE(ok.failed());
    EXPECT_TRUE(ok.text().empty());
}

TEST(Error, WrapPutsTheCauseMessageInPlaceAndKeepsTheCause) {
    const Error cause = Error::fromErrno(ENOSPC, "write /x/y.new");
    const Error inner = Error::wrap("falha ao gravar aplicativo: %w", cause);
    const Error outer = Error::wrap("camada: %w (fim)", inner);

    EXPECT_TRUE(outer);
    // The errno error reads "write /x/y.new: " plus the system's text for ENOSPC, and that whole
    // string replaces %w.
    EXPECT_EQ(inner.text(), "falha ao gravar aplicativo: write /x/y.new: " + std::generic_category().message(ENOSPC));
    EXPECT_EQ(outer.text(), "camada: " + inner.text() + " (fim)");
    ASSERT_NE(outer.cause(), nullptr);
    // cause() goes back one layer, to inner, not straight to the errno error.
    EXPECT_EQ(outer.cause()->text(), inner.text());
    // The platform's code stays testable through every layer.
    EXPECT_TRUE(outer.is(std::errc::no_space_on_device));
    EXPECT_FALSE(outer.is(std::errc::permission_denied));
    EXPECT_EQ(outer.code(), std::make_error_code(std::errc::no_space_on_device));
}

TEST(Error, PlainMessageHasNoCauseAndNoCode) {
    const Error e = Error::message("o instalador foi compilado sem o executavel do Corvane");
    EXPECT_TRUE(e);
    EXPECT_EQ(e.text().size(), 54u);
    EXPECT_EQ(e.cause(), nullptr);
    EXPECT_FALSE(e.code());
}

}  // namespace
}  // namespace corvane
