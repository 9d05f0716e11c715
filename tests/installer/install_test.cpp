/*
 * Calls install() inside the test process with a callback that records each progress report, then
 * checks the reports, the files on disk and the returned error. runInstall clears the record
 * before each call, so reports describes the latest run only. The failure tests first put an
 * obstacle in the folder tree, and the last recorded percentage then tells how far the run came.
 */
#include "installer/install.h"

#include <gtest/gtest.h>

#include "common/env_dirs.h"
#include "installer/layout.h"
#include "installer/resources.h"
#include "test_env.h"

namespace corvane::installer {
namespace {

using corvane::testing::exists;
using corvane::testing::fileMode;
using corvane::testing::makeDirs;
using corvane::testing::readFile;
using corvane::testing::writeFile;

struct Report {
    std::int64_t percent;
    std::string detail;
};

class InstallSequence : public corvane::testing::IsolatedHomeTest {
protected:
    Error runInstall() {
        reports.clear();
        // The text arrives as a view, so it is copied into a std::string: the tests read the
        // reports after install() has returned, when the viewed characters may be gone.
        return install([this](std::int64_t percent, std::string_view detail) {
            reports.push_back({percent, std::string(detail)});
        });
    }
    std::vector<std::int64_t> percents() const {
        std::vector<std::int64_t> out;
        for (const auto& r : reports) out.push_back(r.percent);
        return out;
    }
    // The place used when XDG_DATA_HOME does not apply. The failure test sets that variable and
    // works out its own folder instead.
    std::string installDir() const { return home() + "/.local/share/corvane-monitor"; }
    std::vector<Report> reports;
};

TEST_F(InstallSequence, ReportsSevenStagesAndWritesTheThreeFiles) {
    const Error err = runInstall();
    ASSERT_FALSE(err) << err.text();

    const std::vector<Report> expected = {
        {8, "Verificando os componentes do Corvane…"},
        {20, "Preparando a pasta de instalação…"},
        {35, "Atualizando o aplicativo com segurança…"},
        {55, "Configurando o aplicativo…"},
        {72, "Salvando as preferências do aplicativo…"},
        {84, "Criando seus atalhos…"},
        {100, "Tudo pronto. Finalizando a instalação…"},
    };
    // Must be an ASSERT: the loop below indexes reports by the expected length, and a shorter list
    // would be read past its end.
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reports[i].percent, expected[i].percent);
        EXPECT_EQ(reports[i].detail, expected[i].detail);
    }

    EXPECT_EQ(readFile(installDir() + "/corvane-monitor"), readFile(CORVANE_FAKE_AGENT));
    EXPECT_EQ(fileMode(installDir() + "/corvane-monitor"), 0755u);
    EXPECT_EQ(readFile(installDir() + "/corvane.png"), resources::uiLogo());
    EXPECT_EQ(fileMode(installDir() + "/corvane.png"), 0644u);
    // The uninstaller is a copy of the running program: here, this test.
    EXPECT_EQ(readFile(installDir() + "/uninstall-corvane"), readFile(env::selfExecutable().value()));
    EXPECT_EQ(fileMode(installDir() + "/uninstall-corvane"), 0755u);
}

TEST_F(InstallSequence, RunningAgainReplacesEveryFileInPlace) {
    ASSERT_FALSE(runInstall());
    // Each installed file gets a short marker first, so a second run that skipped one of them
    // would leave "stale" behind and fail the comparisons below.
    writeFile(installDir() + "/corvane-monitor", "stale", 0700);
    writeFile(installDir() + "/corvane.png", "stale", 0600);
    writeFile(installDir() + "/uninstall-corvane", "stale", 0700);
    ASSERT_FALSE(runInstall());
    EXPECT_EQ(reports.size(), 7u);
    EXPECT_EQ(readFile(installDir() + "/corvane-monitor"), readFile(CORVANE_FAKE_AGENT));
    EXPECT_EQ(readFile(installDir() + "/corvane.png"), resources::uiLogo());
    EXPECT_NE(readFile(installDir() + "/uninstall-corvane"), "stale");
    EXPECT_FALSE(exists(installDir() + "/corvane-monitor.new"));
}

TEST_F(InstallSequence, FailuresStopAtTheirStageWithTheirMessages) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing; the
        // folder reaches them as an argument.
        void (*arrange)(const std::string& installDir);
        // Last percentage reported before install() gave up. The blocked executable expects 35, so
        // the 55 of the following stage must not have been reported.
        std::int64_t lastPercent;
        std::string messagePrefix;  // empty: the platform error, unwrapped
        std::errc cause;
    };
    const Case cases[] = {
        {"the installation folder's parent is a plain file",
         [](const std::string& dir) {
             // For data0/share/corvane-monitor the parent is data0/share: data0 is made as a
             // folder, then share is written as a plain file, so nothing can be created beneath
             // it.
             const std::string parent = dir.substr(0, dir.rfind('/'));
             makeDirs(parent.substr(0, parent.rfind('/')));
             writeFile(parent, "", 0644);
         },
         20, "", std::errc::not_a_directory},
        {"the executable's path is a non-empty folder",
         [](const std::string& dir) { makeDirs(dir + "/corvane-monitor/x"); }, 35,
         "falha ao gravar aplicativo: ", std::errc::is_a_directory},
        {"the uninstaller's path is a non-empty folder",
         [](const std::string& dir) { makeDirs(dir + "/uninstall-corvane/x"); }, 55,
         "falha ao registrar desinstalador: ", std::errc::is_a_directory},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A data folder of its own for each case.
        const std::string dataHome = root() / ("data" + std::to_string(n++)) + "/share";
        // Has to be set before runInstall, which then works under data0/share, data1/share and so
        // on. An obstacle left by one case cannot disturb the next.
        env().set("XDG_DATA_HOME", dataHome);
        const std::string dir = dataHome + "/corvane-monitor";
        c.arrange(dir);

        const Error err = runInstall();
        ASSERT_TRUE(err);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().percent, c.lastPercent);
        EXPECT_TRUE(err.is(c.cause)) << err.text();
        if (c.messagePrefix.empty()) {
            EXPECT_EQ(err.cause(), nullptr) << err.text();
        } else {
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // text begins with the prefix.
            EXPECT_EQ(err.text().rfind(c.messagePrefix, 0), 0u) << err.text();
            ASSERT_NE(err.cause(), nullptr);
            // The wrapped text is exactly the prefix followed by the cause's own text, with
            // nothing added between or after them.
            EXPECT_EQ(err.text(), c.messagePrefix + err.cause()->text());
        }
    }
}

TEST_F(InstallSequence, AnIconThatCannotBeWrittenDoesNotStopTheInstall) {
    // A file cannot replace a non-empty folder, so writing the icon is bound to fail. The run must
    // still report all seven stages and leave no temporary icon behind.
    makeDirs(installDir() + "/corvane.png/x");
    const Error err = runInstall();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(reports.size(), 7u);
    EXPECT_FALSE(exists(installDir() + "/corvane.png.new"));
}

}  // namespace
}  // namespace corvane::installer
