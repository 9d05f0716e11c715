/*
 * Compares strings only: FormatDesktopEntry runs over a table of inputs and its whole result is
 * checked, then the helpers sanitizeDesktopField and quoteDesktopExecArg are tried on their own.
 * The first two rows spell out the expected text by hand, so the normal variant does not rest on
 * plainEntry alone; later rows use that helper so that just the fields under test stand out.
 * Quoting is separate from formatting: the exec line is handed over already quoted, and the
 * formatter does no more than trim it.
 */
#include "system/desktop_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "expected_entry.h"

namespace corvane::system {
namespace {

using corvane::testing::kDefaultComment;
using corvane::testing::plainEntry;

// One row holds the five arguments in call order and then the full expected text. Rows are filled
// by position, so adding or moving a member means editing every row.
struct EntryCase {
    const char* label;
    std::string name;
    std::string execLine;
    std::string comment;
    std::string icon;
    bool autostart;
    std::string expected;
};

TEST(FormatDesktopEntry, ProducesTheExactText) {
    // The blanks include Unicode ones in UTF-8: \xC2\xA0 is U+00A0, \xE3\x80\x80 is U+3000,
    // \xC2\x85 is U+0085 and \xE2\x80\x83 is U+2003, so a trim that knows ASCII alone fails. Each
    // inner CR or LF of a field becomes one space, which turns "a\r\nb\rc\nd" into "a  b c d"; the
    // exec line keeps them. The literal "a\xC2\xA0" "b" is split because b is a hex digit and
    // would be read as part of the \xA0 escape.
    const EntryCase cases[] = {
        {"normal variant, written out in full", "Corvane Monitor",
         "\"/home/ana/.local/share/corvane-monitor/corvane-monitor\" --tray", kDefaultComment,
         "/home/ana/.local/share/corvane-monitor/corvane.png", false,
         "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Corvane Monitor\n"
         "Comment=Monitoramento de ASICs \xC2\xB7 Corvane\n"
         "Exec=\"/home/ana/.local/share/corvane-monitor/corvane-monitor\" --tray\n"
         "Icon=/home/ana/.local/share/corvane-monitor/corvane.png\n"
         "Terminal=false\n"
         "Categories=Utility;Network;Monitor;\n"
         "StartupWMClass=CorvaneMonitor\n"
         "StartupNotify=true\n"},
        {"autostart variant, written out in full", "Corvane Monitor",
         "\"/opt/corvane-monitor\" --tray --startup --no-browser", kDefaultComment, "corvane-monitor", true,
         "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Corvane Monitor\n"
         "Comment=Monitoramento de ASICs \xC2\xB7 Corvane\n"
         "Exec=\"/opt/corvane-monitor\" --tray --startup --no-browser\n"
         "Icon=corvane-monitor\n"
         "Terminal=false\n"
         "Categories=Utility;Network;Monitor;\n"
         "StartupWMClass=CorvaneMonitor\n"
         "StartupNotify=false\n"
         "X-GNOME-Autostart-enabled=true\n"},
        {"empty fields take their fallbacks", "", "x", "", "", false,
         plainEntry("Corvane Monitor", "x", kDefaultComment, "corvane-monitor")},
        {"fields of Unicode white space only take their fallbacks", " \t\r\n", "x",
         "\xC2\xA0\xE3\x80\x80\v\f", "\xC2\x85\xE2\x80\x83", false,
         plainEntry("Corvane Monitor", "x", kDefaultComment, "corvane-monitor")},
        {"fallbacks in the autostart variant", "  ", "x", "", "\n", true,
         "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Corvane Monitor\n"
         "Comment=Monitoramento de ASICs \xC2\xB7 Corvane\nExec=x\nIcon=corvane-monitor\n"
         "Terminal=false\nCategories=Utility;Network;Monitor;\nStartupWMClass=CorvaneMonitor\n"
         "StartupNotify=false\nX-GNOME-Autostart-enabled=true\n"},
        {"white space around values is trimmed", "  Meu Monitor\t", "  \"/a b/c\" --tray \n",
         "\xE2\x80\x83 Coment\xC3\xA1rio \xC2\xA0", "\r\n/icons/c.png ", false,
         plainEntry("Meu Monitor", "\"/a b/c\" --tray", "Coment\xC3\xA1rio", "/icons/c.png")},
        {"line breaks inside fields become spaces, CR LF two", "Linha\num", "x", "a\r\nb\rc\nd",
         "/i\ncon.png", false, plainEntry("Linha um", "x", "a  b c d", "/i con.png")},
        {"inner white space other than CR and LF is kept", "A\tB", "x", "a\xC2\xA0" "b", "i  j", false,
         plainEntry("A\tB", "x", "a\xC2\xA0" "b", "i  j")},
        {"values are written without escaping", "A;B=C\\d", "x", "50% \"ok\" $HOME", "`icon`", false,
         plainEntry("A;B=C\\d", "x", "50% \"ok\" $HOME", "`icon`")},
        {"empty exec line stays empty", "N", "", "C", "I", false, plainEntry("N", "", "C", "I")},
        {"blank exec line has no fallback", "N", " \t\xC2\xA0", "C", "I", false,
         plainEntry("N", "", "C", "I")},
        {"line breaks inside the exec line are kept", "N", "\na\nb\r\n", "C", "I", false,
         plainEntry("N", "a\nb", "C", "I")},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Whole texts are compared, so a missing final newline, an extra line or a changed order
        // of keys fails too.
        EXPECT_EQ(FormatDesktopEntry(c.name, c.execLine, c.comment, c.icon, c.autostart), c.expected);
    }
}

TEST(SanitizeDesktopField, ReturnsTheFallbackUnchanged) {
    // The fallback comes back byte for byte, blanks and line break included, so a caller has to
    // pass one that is already fit to be written.
    EXPECT_EQ(sanitizeDesktopField(" \r\n ", "  fallback\n"), "  fallback\n");
    EXPECT_EQ(sanitizeDesktopField("", ""), "");
}

// For a backslash followed by a quote, the first step doubles the backslash and the second puts
// one more before the quote, three in all. Escaping quotes first would double the added backslash
// as well and give four.
TEST(QuoteDesktopExecArg, EscapesBackslashesThenQuotes) {
    const struct {
        const char* label;
        std::string value;
        std::string expected;
    } cases[] = {
        {"plain path", "/home/ana/.local/share/corvane-monitor/corvane-monitor",
         "\"/home/ana/.local/share/corvane-monitor/corvane-monitor\""},
        {"empty value", "", "\"\""},
        {"backslash doubled", "/a\\b", "\"/a\\\\b\""},
        {"double quote escaped", "/a\"b", "\"/a\\\"b\""},
        {"backslash then quote: added backslashes are not doubled", "/a\\\"b", "\"/a\\\\\\\"b\""},
        {"quote then backslash", "\"\\", "\"\\\"\\\\\""},
        {"dollar, backtick, blanks and Unicode untouched", " /$HOME/`x` \xC3\x81rea ",
         "\" /$HOME/`x` \xC3\x81rea \""},
        {"single quotes untouched", "/it's", "\"/it's\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty value still yields a pair of quotes, and blanks at the ends stay inside them:
        // unlike the formatter, this function trims nothing.
        EXPECT_EQ(quoteDesktopExecArg(c.value), c.expected);
    }
}

}  // namespace
}  // namespace corvane::system
