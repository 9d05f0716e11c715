// The status record's JSON form and the installer token.
#include <gtest/gtest.h>

#include <set>

#include "installer/web/status.h"
#include "installer/web/token.h"

namespace corvane::installer::web {
namespace {

// The whole text is compared, so key order and spacing count too. The "error" key appears only in
// the records whose Error was set.
TEST(StatusJSON, RecordsAsThePageReadsThem) {
    struct Case {
        const char* name;
        linuxInstallerStatus status;
        std::string json;
    };
    linuxInstallerStatus failed;
    failed.Percent = 20;
    failed.Detail = "Preparando a pasta de instalação…";
    failed.Error = "mkdir /h/.local: not a directory";
    linuxInstallerStatus done;
    done.Done = true;
    done.Percent = 100;
    done.Detail = "Tudo pronto. Finalizando a instalação…";
    // A negative percent is written as it is, and an empty detail keeps its key, unlike an unset
    // error.
    linuxInstallerStatus odd;
    odd.Percent = -1;
    odd.Detail = "";
    odd.Error = "x";
    const Case cases[] = {
        {"initial", linuxInstallerStatus::initial(),
         R"({"installing":false,"done":false,"percent":0,"detail":"Preparando a instalação…"})"},
        {"started", linuxInstallerStatus::started(),
         R"({"installing":true,"done":false,"percent":0,"detail":"Preparando a instalação…"})"},
        {"failed", failed,
         R"({"installing":false,"done":false,"percent":20,"detail":"Preparando a pasta de instalação…","error":"mkdir /h/.local: not a directory"})"},
        {"done", done,
         R"({"installing":false,"done":true,"percent":100,"detail":"Tudo pronto. Finalizando a instalação…"})"},
        {"negative percent, empty detail", odd,
         R"({"installing":false,"done":false,"percent":-1,"detail":"","error":"x"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // statusJSON ends the record with one newline, added here to keep it out of the table.
        EXPECT_EQ(statusJSON(c.status), c.json + "\n");
    }
}

TEST(JsonQuote, EscapesForJSONAndForHTML) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
        {std::string("nul\0bell\a\x1f", 10), R"("nul\u0000bell\u0007\u001f")"},
        {"</script><b>&amp;", R"("\u003c/script\u003e\u003cb\u003e\u0026amp;")"},
        {"ação… €", "\"ação… €\""},
        {"slash / and del \x7f", "\"slash / and del \x7f\""},
        {"bad \xff byte, cut \xc3", "\"bad \uFFFD byte, cut \uFFFD\""},
        {"\b\f and \u2028\u2029", R"("\b\f and \u2028\u2029")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(jsonQuote(c.in), c.out);
    }
}

TEST(RandomInstallerToken, ThirtyTwoLowercaseHexDigitsEachTimeNew) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const auto token = randomInstallerToken();
        ASSERT_TRUE(token.has_value());
        // The length has to be checked as well, since an empty string would pass the digit check
        // below.
        ASSERT_EQ(token->size(), 32u);
        EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
        seen.insert(*token);
    }
    // A set drops duplicates, so any repeated token would leave fewer than 20.
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace corvane::installer::web
