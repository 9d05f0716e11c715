/*
 * Builds a shell script that logs its arguments to a file beside itself, and reads that log back
 * into argument lists. Writer and reader share one byte format, so a change to one needs the same
 * change in the other. Waiting for a background program is repeated reading of the whole log.
 */
#include "fake_program.h"

#include <fstream>
#include <sstream>

#include "eventually.h"
#include "test_env.h"

namespace corvane::testing {

void writeFakeProgram(const std::string& dir, const std::string& name, int exitCode,
                      const std::string& body) {
    const std::string log = dir + "/" + name + ".log";
    // The doubled backslashes below leave the escapes for the shell's printf to expand; the script
    // text itself holds no NUL.
    std::string script = "#!/bin/sh\n";
    // Arguments end in NUL, invocations in an ASCII record separator, so that
    // arguments holding line feeds survive.
    script += "printf '%s\\0' \"$@\" >> '" + log + "'\n";
    script += "printf '\\036' >> '" + log + "'\n";
    script += body;
    if (!body.empty() && body.back() != '\n') script += "\n";
    script += "exit " + std::to_string(exitCode) + "\n";
    writeFile(dir + "/" + name, script, 0755);
}

std::vector<std::vector<std::string>> readInvocations(const std::string& dir, const std::string& name) {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(dir + "/" + name + ".log", std::ios::binary);
    if (!in) return calls;
    std::ostringstream content;
    content << in.rdbuf();
    const std::string data = content.str();
    std::vector<std::string> current;
    std::string arg;
    // Bytes after the last separator are dropped, so a run caught in the middle of its write is
    // not counted yet.
    for (char c : data) {
        if (c == '\0') {
            current.push_back(arg);
            arg.clear();
        } else if (c == '\036') {
            calls.push_back(current);
            current.clear();
        } else {
            arg.push_back(c);
        }
    }
    return calls;
}

std::vector<std::vector<std::string>> waitForInvocations(const std::string& dir, const std::string& name,
                                                         std::size_t count) {
    std::vector<std::vector<std::string>> calls;
    // The condition assigns to `calls`, so the last reading is at hand for the return even when
    // the limit passes.
    eventually([&] { return (calls = readInvocations(dir, name)).size() >= count; }, std::chrono::seconds(10),
               std::chrono::milliseconds(10));
    return calls;
}

}  // namespace corvane::testing
