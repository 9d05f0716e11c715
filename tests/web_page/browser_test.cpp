/*
 * Tests the search for an app-window browser and the opening of external addresses with fake
 * programs in place of real ones. The tests fill folders, put them on PATH, make the call, and
 * compare the path found or the arguments the fakes logged. An opener runs as a separate process,
 * so a test waits for the log it expects before checking that the other programs' logs are empty.
 */
#include "installer/web/browser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_program.h"
#include "installer/site_urls.h"
#include "test_env.h"
#include "working_dir.h"

namespace corvane::installer::web {
namespace {

using corvane::testing::IsolatedHomeTest;
using corvane::testing::makeDirs;
using corvane::testing::readInvocations;
using corvane::testing::ScopedWorkingDir;
using corvane::testing::waitForInvocations;
using corvane::testing::writeFakeProgram;
using corvane::testing::writeFile;
using Invocations = std::vector<std::vector<std::string>>;

class FindBrowserTest : public IsolatedHomeTest {};

// Where two browsers are installed, the less preferred one is listed and created first, so
// creation order cannot produce the expected result. The last case shows that names must match
// whole: "chrome" is not taken for "google-chrome".
TEST_F(FindBrowserTest, PicksTheFirstBrowserInOrderOfPreference) {
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        std::string expected;  // "" when none is found
    };
    const Case cases[] = {
        {"chrome before chromium", {"chromium", "google-chrome"}, "google-chrome"},
        {"chrome stable before chromium", {"chromium", "google-chrome-stable"}, "google-chrome-stable"},
        {"chromium before chromium-browser", {"chromium-browser", "chromium"}, "chromium"},
        {"brave before edge", {"microsoft-edge", "brave-browser"}, "brave-browser"},
        {"edge before edge stable", {"microsoft-edge-stable", "microsoft-edge"}, "microsoft-edge"},
        {"edge stable before vivaldi", {"vivaldi", "microsoft-edge-stable"}, "microsoft-edge-stable"},
        {"only vivaldi", {"vivaldi"}, "vivaldi"},
        {"none", {}, ""},
        {"other programs only", {"firefox", "chrome"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder as the entire PATH, so neither programs of earlier cases
        // nor browsers on the machine can be found.
        const std::string dir = root() / c.name;
        makeDirs(dir);
        for (const std::string& program : c.installed) writeFakeProgram(dir, program);
        env().set("PATH", dir);

        const FoundBrowser found = findLinuxAppWindowBrowser();
        EXPECT_EQ(found.found, !c.expected.empty());
        EXPECT_EQ(found.path, c.expected.empty() ? "" : dir + "/" + c.expected);
    }
}

// A folder can carry execute bits, and a file with mode 0644 has none, so checking only for the
// name or only for the bits would pick the wrong entry. The fake vivaldi is the only one that can
// run.
TEST_F(FindBrowserTest, SkipsFoldersAndFilesThatCannotRun) {
    makeDirs(bin() + "/google-chrome");
    writeFile(bin() + "/chromium", "#!/bin/sh\n", 0644);
    writeFakeProgram(bin(), "vivaldi");

    const FoundBrowser found = findLinuxAppWindowBrowser();
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.path, bin() + "/vivaldi");
}

TEST_F(FindBrowserTest, NeverUsesABrowserFoundThroughARelativePathEntry) {
    // The working directory makes "relative" lead to a real folder with a runnable browser.
    // Without it the entry would be passed over simply because nothing is there.
    ScopedWorkingDir cwd(root().path());
    EXPECT_TRUE(cwd.entered());
    makeDirs(root() / "relative");
    writeFakeProgram(root() / "relative", "google-chrome");
    writeFakeProgram(bin(), "vivaldi");

    // google-chrome ranks higher but is reachable only through the relative entry, so the absolute
    // folder's vivaldi must win.
    env().set("PATH", "relative:" + bin());
    FoundBrowser found = findLinuxAppWindowBrowser();
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.path, bin() + "/vivaldi");

    // An empty entry is the current folder, which is relative too.
    writeFakeProgram(root().path(), "chromium");
    env().set("PATH", ":" + bin());
    found = findLinuxAppWindowBrowser();
    EXPECT_EQ(found.path, bin() + "/vivaldi");

    // With no absolute entry left the search has to come back empty instead of settling for the
    // relative one.
    env().set("PATH", "relative");
    found = findLinuxAppWindowBrowser();
    EXPECT_FALSE(found.found);
    EXPECT_EQ(found.path, "");
}

class OpenExternalURLTest : public IsolatedHomeTest {};

TEST_F(OpenExternalURLTest, OpensBothLegalPagesWithXdgOpen) {
    writeFakeProgram(bin(), "xdg-open");
    writeFakeProgram(bin(), "gio");

    for (std::string_view url : {termsURL(), privacyURL()}) {
        SCOPED_TRACE(std::string(url));
        // Removes the record of the previous address; otherwise the wait below could be satisfied
        // by the old log before the new process has written its own.
        std::remove((bin() + "/xdg-open.log").c_str());
        // An Error tests true when it holds a failure, so EXPECT_FALSE means the call succeeded.
        const Error err = openExternalURL(url);
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(waitForInvocations(bin(), "xdg-open"), (Invocations{{std::string(url)}}));
    }
    EXPECT_TRUE(readInvocations(bin(), "gio").empty());
}

// Only the exact text of a permitted address passes: a change of case, a trailing slash, a query,
// a fragment or a blank is enough to refuse it. The last entry ends in a NUL byte, which a
// comparison as C strings would not notice.
TEST_F(OpenExternalURLTest, RefusesEveryOtherAddressAndStartsNothing) {
    writeFakeProgram(bin(), "xdg-open");
    const std::string terms(termsURL());
    const std::string host = CORVANE_WEBSITE_HOST;
    const std::string refused[] = {
        "",
        terms + "/",
        "HTTPS://" + host + "/termos",
        "https://" + host + "/Termos",
        terms + "?x=1",
        terms + "#top",
        " " + terms,
        terms + " ",
        terms + "\n",
        "http://" + host + "/termos",
        "https://" + host + "/termos/../privacidade",
        "https://" + host,
        "file:///etc/passwd",
        terms + std::string(1, '\0'),
    };
    for (const std::string& url : refused) {
        // PrintToString shows the newline and the NUL as escapes, which keeps the trace readable.
        SCOPED_TRACE(::testing::PrintToString(url));
        const Error err = openExternalURL(url);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), "endereco externo nao permitido");
    }
    // A permitted address afterwards is the only thing the opener ever saw.
    ASSERT_FALSE(openExternalURL(terms));
    EXPECT_EQ(waitForInvocations(bin(), "xdg-open"), (Invocations{{terms}}));
}

// Each case removes the opener that won before, so the next one in line has to take over. Only gio
// needs a word before the address: its log reads "open" and then the address, the others' just the
// address.
TEST_F(OpenExternalURLTest, FallsBackThroughTheOpenersInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        std::string expectedOpener;
        std::vector<std::string> leadingArgs;
    };
    const Case cases[] = {
        {"gio without xdg-open", {"gio", "sensible-browser", "x-www-browser"}, "gio", {"open"}},
        {"sensible-browser after gio", {"sensible-browser", "x-www-browser"}, "sensible-browser", {}},
        {"x-www-browser last", {"x-www-browser"}, "x-www-browser", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = root() / c.name;
        makeDirs(dir);
        for (const std::string& program : c.installed) writeFakeProgram(dir, program);
        env().set("PATH", dir);

        const Error err = openExternalURL(privacyURL());
        EXPECT_FALSE(err) << err.text();
        std::vector<std::string> expectedArgs = c.leadingArgs;
        expectedArgs.emplace_back(privacyURL());
        EXPECT_EQ(waitForInvocations(dir, c.expectedOpener), Invocations{expectedArgs});
        // Openers further down the line must stay unused once one has started.
        for (const std::string& program : c.installed) {
            if (program != c.expectedOpener) {
                EXPECT_TRUE(readInvocations(dir, program).empty()) << program;
            }
        }
    }
}

// The lookup alone would accept this file. Starting it fails because its interpreter does not
// exist, and that failure has to lead on to gio instead of being returned.
TEST_F(OpenExternalURLTest, AnOpenerThatFailsToStartIsSkipped) {
    // Found on PATH and executable, but the kernel cannot run it.
    writeFile(bin() + "/xdg-open", "#!/nonexistent/interpreter\n", 0755);
    writeFakeProgram(bin(), "gio");

    const Error err = openExternalURL(termsURL());
    EXPECT_FALSE(err) << err.text();
    // The outer parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(waitForInvocations(bin(), "gio"), (Invocations{{"open", std::string(termsURL())}}));
}

// The fake exits with code 4 after logging its call. Once an opener has started, its exit code
// does not send the address on to gio, which could open the page twice.
TEST_F(OpenExternalURLTest, AnOpenerThatFailsAfterStartingStillCounts) {
    writeFakeProgram(bin(), "xdg-open", 4);
    writeFakeProgram(bin(), "gio");

    EXPECT_FALSE(openExternalURL(termsURL()));
    EXPECT_EQ(waitForInvocations(bin(), "xdg-open").size(), 1u);
    EXPECT_TRUE(readInvocations(bin(), "gio").empty());
}

// google-chrome is good enough for the app window, but it is not among the openers for addresses,
// so it must not be started here.
TEST_F(OpenExternalURLTest, WithoutAnyOpenerReportsThatNoBrowserOpened) {
    writeFakeProgram(bin(), "google-chrome");
    const Error err = openExternalURL(termsURL());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "nao foi possivel abrir o navegador");
    EXPECT_TRUE(readInvocations(bin(), "google-chrome").empty());
}

TEST_F(OpenExternalURLTest, IgnoresOpenersFoundThroughRelativePathEntries) {
    ScopedWorkingDir cwd(root().path());
    EXPECT_TRUE(cwd.entered());
    makeDirs(root() / "relative");
    writeFakeProgram(root() / "relative", "xdg-open");

    // The fake xdg-open could be run from this working directory, so the error shows that the
    // relative entry was passed over.
    env().set("PATH", "relative");
    Error err = openExternalURL(termsURL());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "nao foi possivel abrir o navegador");

    writeFakeProgram(bin(), "gio");
    env().set("PATH", "relative:" + bin());
    err = openExternalURL(termsURL());
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(waitForInvocations(bin(), "gio"), (Invocations{{"open", std::string(termsURL())}}));
    EXPECT_TRUE(readInvocations(root() / "relative", "xdg-open").empty());
}

}  // namespace
}  // namespace corvane::installer::web
