// The bridge script run for real in Node.js against fake fetch and timers
// (page_harness.js): what it requests, when it polls, what it calls.
#include <gtest/gtest.h>

#include <string>

#include "common/exec_lookup.h"
#include "installer/web/page.h"
#include "run_program.h"
#include "test_env.h"

namespace corvane::installer::web {
namespace {

using corvane::testing::RunOptions;
using corvane::testing::runProgram;
using corvane::testing::TempDir;

void runHarness(const std::string& token) {
    const auto node = exec::lookPath("node");
    if (!node) GTEST_SKIP() << "Node.js is not installed";

    TempDir dir;
    const std::string page = dir / "page.html";
    corvane::testing::writeFile(page, renderInstallerWebBridgeHTML(token));
    RunOptions options;
    options.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path()};
    const auto result = runProgram(*node, {CORVANE_PAGE_HARNESS, page, token}, options);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

TEST(BridgeScriptTest, TalksToTheInstallerApi) { runHarness("0123456789abcdef0123456789abcdef"); }

// The token literal must give back exactly the token, whatever it holds.
TEST(BridgeScriptTest, TokenLiteralRoundTrips) { runHarness("q\"b\\s</script><!--&\u2028\u2029é"); }

}  // namespace
}  // namespace corvane::installer::web
