// The installer started without options and without a browser it can use:
// it asks through zenity or on the terminal, installs and tells the outcome.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "child_reaper.h"
#include "fake_program.h"
#include "run_program.h"
#include "test_env.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The macro has to be a string literal: the compiler joins it to its neighbours, so no + stands
// between them.
const std::string kTerms = "https://" CORVANE_WEBSITE_HOST "/termos";
const std::string kPrivacy = "https://" CORVANE_WEBSITE_HOST "/privacidade";
// The parentheses matter: braces would pick the list constructor and give the two characters 8 and
// =, since 56 is the code of 8.
const std::string kRule(56, '=');
// Built from the constants above it, so it must stay below them: globals of one file are
// initialised in the order they are written. It ends at the prompt without a newline, so in the
// expected output the first progress line follows on the same line.
const std::string kTerminalWelcome =
    kRule + "\n  Corvane Monitor \u00b7 Instalador Oficial Linux v1.0.9\n" + kRule +
    "\nA instalação configura o agente local, atalhos e inicialização automática.\n"
    "Termos de Uso: " + kTerms + "\nPolítica de Privacidade: " + kPrivacy +
    "\n\nDeseja instalar o Corvane Monitor agora? [S/n]: ";
const std::string kProgress =
    "[  8%] Verificando os componentes do Corvane…\n"
    "[ 20%] Preparando a pasta de instalação…\n"
    "[ 35%] Atualizando o aplicativo com segurança…\n"
    "[ 55%] Configurando o aplicativo…\n"
    "[ 72%] Salvando as preferências do aplicativo…\n"
    "[ 84%] Criando seus atalhos…\n"
    "[100%] Tudo pronto. Finalizando a instalação…\n";
const std::string kCompletionTitle = "Instalação concluída";
const std::string kCompletion =
    "O Corvane foi iniciado e está pronto para monitorar seus equipamentos em http://127.0.0.1:8844.";
const std::string kWelcomeText =
    "Instalar o Corvane Monitor 1.0.9 neste computador?\n\nA instalação cria os atalhos, preserva seus "
    "dados existentes e configura a inicialização com o Linux para manter o monitoramento ativo.\n\n"
    "Termos: " + kTerms + "\nPrivacidade: " + kPrivacy;
// Compared argument by argument, order included. The text is one argument, with its line breaks
// inside.
const Args kZenityWelcome = {"--question", "--title=Corvane Monitor", "--ok-label=Instalar agora",
                             "--cancel-label=Agora não", "--width=460", "--text=" + kWelcomeText};
const Args kZenityCompletion = {"--info", "--title=" + kCompletionTitle, "--width=420", "--text=" + kCompletion};

// The reaper is a member so that it exists before a test body starts the installer.
class InteractiveInstall : public IsolatedHomeTest {
protected:
    ChildReaper reaper_;
};

TEST_F(InteractiveInstall, AsksThenInstallsAndTellsWhereTheDashboardIs) {
    struct Case {
        const char* name;
        // Without a value the test adds no DISPLAY, and the question is expected on the terminal.
        std::optional<std::string> display;
        std::optional<int> zenityExit;  // no zenity on PATH when empty
        std::string input;
        bool installs;
        std::string out;
        std::vector<Args> zenityCalls;
    };
    // In the zenity cases standard input holds the opposite answer, so reading it by mistake would
    // turn the result round. The first case puts a working zenity on PATH but sets no display, and
    // expects no call to it.
    const Case cases[] = {
        {"terminal, accepted", std::nullopt, 0, "s\n", true,
         kTerminalWelcome + kProgress + "\n=== " + kCompletionTitle + " ===\n" + kCompletion + "\n", {}},
        {"terminal, refused", std::nullopt, std::nullopt, "n\n", false, kTerminalWelcome, {}},
        {"zenity, accepted", ":0", 0, "n\n", true, kProgress, {kZenityWelcome, kZenityCompletion}},
        {"zenity, refused", ":0", 1, "s\n", false, "", {kZenityWelcome}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case: an installed program or a log left by one case would otherwise
        // count for the next.
        const TempDir scratch;
        const std::string home = scratch / "home";
        const std::string bin = scratch / "bin";
        makeDirs(home);
        makeDirs(scratch / "tmp");
        makeDirs(bin);
        // The exit code is the user's answer, 0 to accept and 1 to refuse.
        if (c.zenityExit) writeFakeProgram(bin, "zenity", *c.zenityExit);
        RunOptions o;
        o.env = isolatedEnv(home, scratch / "tmp", bin);
        o.env.push_back("CORVANE_FAKE_AGENT_LOG=" + (scratch / "agent.log"));
        if (c.display) o.env.push_back("DISPLAY=" + *c.display);
        o.input = c.input;

        const auto result = runProgram(CORVANE_INSTALLER_FAKE, {}, o);
        // Refusing is a normal outcome too, so all four cases expect 0.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(readInvocations(bin, "zenity"), c.zenityCalls);
        // Wait before looking at the agent's log, which a process started by the installer may
        // still be writing.
        EXPECT_TRUE(reaper_.waitAll(10s));
        EXPECT_EQ(exists(home + "/.local/share/corvane-monitor/corvane-monitor"), c.installs);
        if (c.installs) {
            // With a start position of 0, rfind tests only the beginning, so this is a prefix
            // check.
            EXPECT_EQ(readFile(scratch / "agent.log").rfind("args: --tray\n", 0), 0u);
        } else {
            EXPECT_FALSE(exists(scratch / "agent.log"));
        }
    }
}

TEST_F(InteractiveInstall, AFailedInstallIsToldOnTheTerminalWithItsError) {
    // A plain file where the data directory should be: no directory can be made beneath it, even
    // by root, which permission bits would not ensure.
    writeFile(root() / "data", "", 0644);
    // An empty line takes the default answer, yes.
    RunOptions o{.env = isolatedEnv(home(), tmp(), bin()), .input = "\n"};
    // The / binds tighter than the +, so the path is joined first.
    o.env.push_back("XDG_DATA_HOME=" + root() / "data");
    const auto result = runProgram(CORVANE_INSTALLER_FAKE, {}, o);
    EXPECT_EQ(result.exitCode, 1);
    const std::string expectedStart = kTerminalWelcome +
                                      "[  8%] Verificando os componentes do Corvane…\n"
                                      "[ 20%] Preparando a pasta de instalação…\n"
                                      "\n=== Não foi possível concluir a instalação ===\n";
    // Only the fixed start is compared exactly; the error text after it is just searched for the
    // path.
    EXPECT_EQ(result.out.substr(0, expectedStart.size()), expectedStart);
    EXPECT_NE(result.out.find(root() / "data"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_TRUE(reaper_.waitAll(10s));
}

}  // namespace
}  // namespace corvane::testing
