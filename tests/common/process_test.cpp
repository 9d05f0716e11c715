/*
 * Starts real child processes and checks what they receive and how their end is reported. Most of
 * the evidence comes from a probe script that writes its arguments, a variable, its open
 * descriptors, its stat line and its ignored signals to a file, which the test reads once run has
 * returned. Small scripts that exit, kill themselves or cannot be executed cover the results and
 * the start failures.
 */
#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "test_env.h"

namespace corvane::process {
namespace {

using corvane::testing::readFile;
using corvane::testing::TempDir;
using corvane::testing::writeFile;

// A script that records what it sees of its own start.
void writeProbe(const std::string& path, const std::string& out) {
    // Descriptors are examined before the output file is opened; only shell
    // built-ins run before that.
    writeFile(path,
              "#!/bin/sh\n"
              "extra=''; for f in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$f ] && extra=\"$extra $f\"; done\n"
              "read -r stat < /proc/$$/stat\n"
              "{ printf '%s|' \"$0\" \"$@\"; echo; echo \"var=$CORVANE_PROBE\"; echo \"stat=$stat\";\n"
              "  echo \"extra=[$extra]\"; readlink /proc/$$/fd/0 /proc/$$/fd/2;\n"
              "  grep SigIgn /proc/$$/status; } > '" + out + "'\n",
              0755);
}

// Fields of /proc/<pid>/stat after the command name.
std::vector<std::string> statFields(const std::string& statLine) {
    std::vector<std::string> fields;
    // The command name stands in parentheses and may itself hold blanks or brackets, so the split
    // starts after the last ')' and the blank that follows it.
    std::string rest = statLine.substr(statLine.rfind(')') + 2);
    std::size_t at = 0;
    while (at < rest.size()) {
        const auto space = rest.find(' ', at);
        // For the last field space is npos, and the oversized length makes substr take the rest of
        // the line; the break has to come after this.
        fields.push_back(rest.substr(at, space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    return fields;  // [0]=state [1]=ppid [2]=pgrp [3]=session
}

TEST(Process, RunPassesArgumentsVerbatimWithNullStdioAndInheritedEnvironment) {
    TempDir dir;
    writeProbe(dir / "probe", dir / "out");
    corvane::testing::ScopedEnv env;
    env.set("CORVANE_PROBE", "inherited");
    // The probe calls readlink and grep by name and finds them through the PATH it inherits.
    env.set("PATH", "/usr/bin:/bin");
    const int leaked = ::dup(STDERR_FILENO);  // inheritable unless the start closes it
    const auto status = run({dir / "probe", {"a b", "$HOME", "`x`", ""}});
    ::close(leaked);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_TRUE(status->success());

    const std::string out = readFile(dir / "out");
    // The probe prints a bar after its own path and after every argument, so the double bar at the
    // end is the empty fourth argument. No shell may have expanded $HOME or the backquotes.
    EXPECT_NE(out.find(dir / "probe" + "|a b|$HOME|`x`||"), std::string::npos) << out;
    EXPECT_NE(out.find("var=inherited"), std::string::npos);
    // Only the three standard descriptors, on the null device.
    EXPECT_NE(out.find("extra=[]\n/dev/null\n/dev/null\n"), std::string::npos) << out;
}

TEST(Process, ExitStatusAndSignal) {
    TempDir dir;
    writeFile(dir / "fail", "#!/bin/sh\nexit 3\n", 0755);
    writeFile(dir / "die", "#!/bin/sh\nkill -9 $$\n", 0755);
    const auto failed = run({dir / "fail", {}});
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(failed->exited);
    // code has two meanings: the exit status when exited is true, otherwise the number of the
    // signal that ended the child.
    EXPECT_EQ(failed->code, 3);
    const auto killed = run({dir / "die", {}});
    ASSERT_TRUE(killed.has_value());
    EXPECT_FALSE(killed->exited);
    EXPECT_EQ(killed->code, SIGKILL);
}

TEST(Process, StartFailsForMissingOrBrokenPrograms) {
    TempDir dir;
    writeFile(dir / "badinterp", "#!/nonexistent/interpreter\n", 0755);
    writeFile(dir / "noexec", "#!/bin/sh\n", 0644);
    for (const std::string& path : {dir / "missing", dir / "badinterp", dir / "noexec"}) {
        SCOPED_TRACE(path);
        // The failed exec has to come back from start itself, not as a child that exits soon
        // after. The badinterp file exists and is executable, but its interpreter is missing.
        const auto pid = start({path, {}});
        EXPECT_FALSE(pid.has_value());
    }
}

TEST(Process, NewSessionMakesTheChildALeaderWithDefaultSignals) {
    TempDir dir;
    writeProbe(dir / "probe", dir / "out");
    // An ignored signal here must not be ignored in the child.
    struct sigaction ignore {};
    // An ignored signal stays ignored across exec, unlike a handler, so the child needs an
    // explicit reset.
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    sigaction(SIGTERM, &ignore, &old);
    corvane::testing::ScopedEnv env;
    env.set("PATH", "/usr/bin:/bin");
    const auto status = run({dir / "probe", {}, /*newSession=*/true});
    // Restored before the first assertion, because a failing ASSERT leaves the test and would keep
    // SIGTERM ignored for later tests.
    sigaction(SIGTERM, &old, nullptr);
    ASSERT_TRUE(status.has_value());

    const std::string out = readFile(dir / "out");
    const auto statLine = out.substr(out.find("stat=") + 5);
    const auto fields = statFields(statLine.substr(0, statLine.find('\n')));
    ASSERT_GE(fields.size(), 4u);
    EXPECT_NE(fields[3], std::to_string(::getsid(0)));
    EXPECT_EQ(fields[2], fields[3]);  // process group leader of its own session
    // "SigIgn:" and a tab take 8 characters, followed by 16 hex digits. Signal n is bit n-1, so
    // SIGTERM, 15, is tested with the mask 0x4000.
    const auto ignored = std::stoull(out.substr(out.find("SigIgn:") + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGTERM - 1)), 0u) << out;
}

}  // namespace
}  // namespace corvane::process
