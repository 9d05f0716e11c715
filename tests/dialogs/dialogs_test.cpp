/*
 * Tests how the installer asks for consent and shows notices through zenity, kdialog or the
 * terminal. A test first arranges the session variables and the fake programs in the isolated bin
 * folder, then calls showWelcome or showNotice, in most places with descriptors 0 and 1
 * redirected. Afterwards it compares the argument lists the fakes recorded, the captured output
 * and the bytes of input consumed. The table-driven tests share one home across their rows, so
 * each row has to put the variables and programs it depends on in place before the call.
 */
#include "installer/dialogs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_program.h"
#include "installer/resources.h"
#include "terminal.h"
#include "test_env.h"

namespace corvane::installer {
namespace {

using corvane::testing::onTerminal;
using corvane::testing::readInvocations;
using corvane::testing::writeFakeProgram;
using Args = std::vector<std::string>;

// The constants from here to the argument lists are built at start-up in the order they are
// written, so a string must stay below the ones it is made of. Taking the version from the
// resources keeps the expected texts right when it changes.
const std::string kVersion(resources::installerVersion);
const std::string kTerms = "https://" CORVANE_WEBSITE_HOST "/termos";
const std::string kPrivacy = "https://" CORVANE_WEBSITE_HOST "/privacidade";

// Both graphical programs must receive this text byte for byte, line feeds included, as a single
// argument.
const std::string kWelcomeText =
    "Instalar o Corvane Monitor " + kVersion +
    " neste computador?\n\nA instalação cria os atalhos, preserva seus dados existentes e configura a "
    "inicialização com o Linux para manter o monitoramento ativo.\n\nTermos: " +
    kTerms + "\nPrivacidade: " + kPrivacy;

const std::string kRule = "========================================================";  // 56

// Ends in a space and no line feed, because the answer is typed on the same line. The comparisons
// are exact, so output after the answer would also fail them.
const std::string kTerminalWelcome =
    kRule + "\n  Corvane Monitor \u00b7 Instalador Oficial Linux v" + kVersion + "\n" + kRule +
    "\nA instalação configura o agente local, atalhos e inicialização automática.\n"
    "Termos de Uso: " + kTerms + "\nPolítica de Privacidade: " + kPrivacy +
    "\n\nDeseja instalar o Corvane Monitor agora? [S/n]: ";

// Each element is one argument as the program receives it. Zenity's options carry their value
// after an equals sign, while kdialog takes the value as the next argument, so the two lists
// cannot share a form.
const Args kZenityWelcome = {"--question",   "--title=Corvane Monitor", "--ok-label=Instalar agora",
                             "--cancel-label=Agora não", "--width=460", "--text=" + kWelcomeText};
const Args kKdialogWelcome = {"--title",    "Corvane Monitor", "--yes-label", "Instalar agora",
                              "--no-label", "Agora não",       "--yesno",     kWelcomeText};

// Adds to the isolated home a way to plant a program that cannot be executed, and access to what
// the fakes recorded.
class Dialogs : public corvane::testing::IsolatedHomeTest {
protected:
    // A dialog program that starts but whose interpreter does not exist.
    void writeBrokenProgram(const std::string& name) {
        // The execute bits make the file look like a usable program, yet exec fails with ENOENT
        // because the kernel cannot find the interpreter. No script runs, so no call is recorded
        // either.
        corvane::testing::writeFile(bin() + "/" + name, "#!/nonexistent/interpreter\n", 0755);
    }
    // Gives one argument list per recorded call, in a form that compares directly with the
    // expected lists; a program that was not run is expected to give an empty vector.
    std::vector<Args> calls(const std::string& name) { return readInvocations(bin(), name); }
};

// One non-blank variable is enough, and a blank one counts as unset: DISPLAY of two spaces with
// wayland-0 is graphical, but with a blank WAYLAND_DISPLAY it is not.
TEST_F(Dialogs, GraphicalSessionNeedsANonBlankDisplayOrWaylandDisplay) {
    struct Case {
        // nullopt removes the variable, which is a different case from setting it to an empty
        // string.
        std::optional<std::string> display, wayland;
        bool graphical;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {":0", std::nullopt, true},
        {"", std::nullopt, false},
        {" \t\n", std::nullopt, false},
        {"\u00a0\u2003", std::nullopt, false},  // Unicode blanks
        {std::nullopt, "wayland-0", true},
        {"  ", "wayland-0", true},
        {"  ", " ", false},
        {":1", "wayland-0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("DISPLAY=" + c.display.value_or("<unset>") + " WAYLAND_DISPLAY=" + c.wayland.value_or("<unset>"));
        // Both variables are set or removed in each pass, so nothing from the previous row or the
        // caller's own session leaks in.
        c.display ? env().set("DISPLAY", *c.display) : env().unset("DISPLAY");
        c.wayland ? env().set("WAYLAND_DISPLAY", *c.wayland) : env().unset("WAYLAND_DISPLAY");
        EXPECT_EQ(hasGraphicalSession(), c.graphical);
    }
}

// An empty or blank answer means yes, as the capital S in the prompt announces. Case and
// surrounding blanks are ignored, but the remaining word must match whole: "ss" and "yes please"
// refuse.
TEST_F(Dialogs, TerminalWelcomeReadsOneLineAndAcceptsOnlyTheYesAnswers) {
    struct Case {
        std::string input;
        bool yes;
        off_t consumed;  // one line at most, its line feed included
    };
    // Counts are UTF-8 bytes: the no-break space takes 2, "Sim" 3, the ideographic space 3 and the
    // line feed 1, hence 9. For "n\ns\n" the count is 2, so reading ahead past the first line feed
    // would fail.
    const Case cases[] = {
        {"", true, 0},  // end of input at once
        {"\n", true, 1},
        {"s", true, 1},
        {"s\n", true, 2},
        {" SIM \n", true, 6},
        {"Yes", true, 3},
        {"y\n", true, 2},
        {"sim", true, 3},
        {"\tY\r\n", true, 4},
        {"\u00a0Sim\u3000\n", true, 9},
        {"   \n", true, 4},
        {"s\nn\n", true, 2},
        {"\nno\n", true, 1},
        {"n", false, 1},
        {"no\n", false, 3},
        {"nao\n", false, 4},
        {"não\n", false, 5},
        {"NÃO", false, 4},
        {"yes please\n", false, 11},
        {"ss\n", false, 3},
        {"sí\n", false, 4},
        {"n\ns\n", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input \"" + c.input + "\"");
        // Starts as the opposite of the expected answer, so a body that never assigned it would
        // fail.
        bool answer = !c.yes;
        const auto run = onTerminal(root().path(), c.input, [&] { answer = showWelcome(); });
        EXPECT_EQ(answer, c.yes);
        EXPECT_EQ(run.output, kTerminalWelcome);
        EXPECT_EQ(run.consumed, c.consumed);
    }
}

TEST_F(Dialogs, TerminalWelcomeTakesAReadErrorAsAnEmptyAnswer) {
    // A folder opens read-only without trouble, but read on it fails with EISDIR, which yields a
    // real read error.
    const int folder = ::open(root().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    bool answer = false;
    const auto run = corvane::testing::onTerminalWithInput(root().path(), folder, [&] { answer = showWelcome(); });
    ::close(folder);
    EXPECT_TRUE(answer);
    EXPECT_EQ(run.output, kTerminalWelcome);
}

// Once zenity is present its outcome decides: another status, death by signal or a failed start
// all refuse, and kdialog is not tried. Kdialog gets its turn when zenity is absent, and the
// terminal when there is no session or neither program exists.
TEST_F(Dialogs, WelcomeUsesExactlyOneMeansAndItsOutcomeIsFinal) {
    // absent and broken differ in effect: the first passes the question on to the next means, the
    // second ends it as a refusal.
    enum class Program { absent, exits0, exits1, exits5, killed, broken };
    struct Case {
        const char* name;
        std::optional<std::string> display, wayland;
        Program zenity, kdialog;
        bool yes;
        // At most one is true in a row. Rows with a broken program have none, since nothing ran
        // that could record a call and the terminal must stay unused.
        bool zenityAsked, kdialogAsked, terminalAsked;
    };
    using enum Program;
    const Case cases[] = {
        {"zenity, accepted", ":0", std::nullopt, exits0, exits0, true, true, false, false},
        {"zenity, refused", ":0", std::nullopt, exits1, exits0, false, true, false, false},
        {"zenity, other status", ":0", std::nullopt, exits5, exits0, false, true, false, false},
        {"zenity killed", ":0", std::nullopt, killed, exits0, false, true, false, false},
        {"zenity cannot start", ":0", std::nullopt, broken, exits0, false, false, false, false},
        {"kdialog without zenity, accepted", ":0", std::nullopt, absent, exits0, true, false, true, false},
        {"kdialog without zenity, refused", ":0", std::nullopt, absent, exits1, false, false, true, false},
        {"kdialog cannot start", ":0", std::nullopt, absent, broken, false, false, false, false},
        {"Wayland alone is graphical", std::nullopt, "wayland-0", exits0, absent, true, true, false, false},
        {"blank DISPLAY: terminal despite zenity", "   ", std::nullopt, exits0, exits0, true, false, false, true},
        {"no session: terminal", std::nullopt, std::nullopt, exits0, exits0, true, false, false, true},
        {"graphical but no dialog program", ":0", std::nullopt, absent, absent, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the logs along with the programs, or calls from an earlier row would be counted
        // again. A file that is not there just makes unlink fail, which does not matter here.
        for (const char* name : {"zenity", "kdialog"}) {
            const Program program = std::string(name) == "zenity" ? c.zenity : c.kdialog;
            ::unlink((bin() + "/" + name).c_str());
            ::unlink((bin() + "/" + name + ".log").c_str());
            switch (program) {
                case absent: break;
                case exits0: writeFakeProgram(bin(), name, 0); break;
                case exits1: writeFakeProgram(bin(), name, 1); break;
                case exits5: writeFakeProgram(bin(), name, 5); break;
                // The script kills its own shell, so the installer sees death by signal instead of
                // status 0. The row still expects a recorded call, so recording must come before
                // this command.
                case killed: writeFakeProgram(bin(), name, 0, "kill -KILL $$"); break;
                case broken: writeBrokenProgram(name); break;
            }
        }
        c.display ? env().set("DISPLAY", *c.display) : env().unset("DISPLAY");
        c.wayland ? env().set("WAYLAND_DISPLAY", *c.wayland) : env().unset("WAYLAND_DISPLAY");

        bool answer = !c.yes;
        // An answer that would refuse, so that a terminal used by mistake shows.
        const auto run = onTerminal(root().path(), c.terminalAsked ? "s\n" : "n\n", [&] { answer = showWelcome(); });
        EXPECT_EQ(answer, c.yes);
        EXPECT_EQ(calls("zenity"), c.zenityAsked ? std::vector<Args>{kZenityWelcome} : std::vector<Args>{});
        EXPECT_EQ(calls("kdialog"), c.kdialogAsked ? std::vector<Args>{kKdialogWelcome} : std::vector<Args>{});
        EXPECT_EQ(run.output, c.terminalAsked ? kTerminalWelcome : "");
        // When a dialog program is in charge, the prepared "n\n" must stay unread, hence 0;
        // otherwise the 2 bytes of "s\n" are taken.
        EXPECT_EQ(run.consumed, c.terminalAsked ? 2 : 0);
    }
}

TEST_F(Dialogs, NoticeGoesThroughTheSameMeans) {
    const std::string title = "Instalação concluída";
    // Line feed, quotes, ampersand and angle brackets are expected unchanged in the arguments, so
    // escaping or splitting by a shell would show.
    const std::string content = "Primeira linha\nsegunda linha com \"aspas\" & <sinais>";
    struct Case {
        const char* name;
        std::optional<std::string> display;
        // A row sets zenity or brokenZenity, not both, as they write the same file.
        bool zenity, kdialog, brokenZenity;
        std::vector<Args> zenityCalls, kdialogCalls;
        std::string terminal;
    };
    const Case cases[] = {
        {"zenity", ":0", true, true, false,
         {{"--info", "--title=" + title, "--width=420", "--text=" + content}}, {}, ""},
        {"kdialog", ":0", false, true, false, {}, {{"--title", title, "--msgbox", content}}, ""},
        {"zenity cannot start: nothing shown", ":0", false, true, true, {}, {}, ""},
        {"terminal", std::nullopt, true, true, false, {}, {}, "\n=== " + title + " ===\n" + content + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"zenity", "kdialog", "zenity.log", "kdialog.log"}) {
            ::unlink((bin() + "/" + name).c_str());
        }
        if (c.zenity) writeFakeProgram(bin(), "zenity", 0);
        if (c.brokenZenity) writeBrokenProgram("zenity");
        if (c.kdialog) writeFakeProgram(bin(), "kdialog", 0);
        c.display ? env().set("DISPLAY", *c.display) : env().unset("DISPLAY");

        const auto run = onTerminal(root().path(), "", [&] { showNotice(title, content); });
        EXPECT_EQ(calls("zenity"), c.zenityCalls);
        EXPECT_EQ(calls("kdialog"), c.kdialogCalls);
        EXPECT_EQ(run.output, c.terminal);
    }
}

// Runs three notices in one process and changes the surroundings between them, so a means
// remembered from an earlier call would be caught.
TEST_F(Dialogs, TheMeansIsChosenAnewOnEveryCall) {
    writeFakeProgram(bin(), "zenity", 0);
    env().set("DISPLAY", ":0");
    showNotice("um", "primeiro");
    // Zenity is still installed here; losing the session alone must move the notice to the
    // terminal.
    env().unset("DISPLAY");
    const auto run = onTerminal(root().path(), "", [] { showNotice("dois", "segundo"); });
    EXPECT_EQ(run.output, "\n=== dois ===\nsegundo\n");
    writeFakeProgram(bin(), "kdialog", 0);
    ::unlink((bin() + "/zenity").c_str());
    env().set("WAYLAND_DISPLAY", "wayland-1");
    showNotice("tres", "terceiro");
    // The log outlives the removed program, and a size of 1 shows that zenity got the first notice
    // and neither of the later ones.
    EXPECT_EQ(calls("zenity").size(), 1u);
    EXPECT_EQ(calls("kdialog"), (std::vector<Args>{{"--title", "tres", "--msgbox", "terceiro"}}));
}

}  // namespace
}  // namespace corvane::installer
