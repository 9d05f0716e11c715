// The pasted list of miners, line by line: what each form of line gives,
// which lines are refused (with their numbers) and how copies are told.
#include "monitor/fleet/pasted_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/fleet/device_limits.h"

namespace corvane::monitor::fleet {
namespace {

// What one line should give. The id is the normal form: lower-case host, IPv6 in brackets, and the
// port written out even when the line had none.
struct Want {
    std::size_t line;
    std::string id;
    std::string name;
    std::string group;
};

// An empty reason accepts any wording, since find("") succeeds at position 0; the test separately
// requires that some reason is given.
struct Refused {
    std::size_t line;
    std::string reason;  // a part of it
};

TEST(PastedList, ReadsEveryFormOfLine) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<Want> devices;
    };
    const std::vector<Case> cases = {
        {"address only, default port", "10.0.0.5", {{1, "10.0.0.5:4028", "", ""}}},
        {"address and port", "10.0.0.5:4029", {{1, "10.0.0.5:4029", "", ""}}},
        {"name and group, trimmed", "  10.0.0.5 ; S19 j ;  rack 1 ", {{1, "10.0.0.5:4028", "S19 j", "rack 1"}}},
        {"group without a name", "10.0.0.5;;rack 2", {{1, "10.0.0.5:4028", "", "rack 2"}}},
        {"cells copied from a spreadsheet", "10.0.0.5:4030\tS9\track", {{1, "10.0.0.5:4030", "S9", "rack"}}},
        {"host name, lower-cased", "Miner-07.Farm.local:4028;m7", {{1, "miner-07.farm.local:4028", "m7", ""}}},
        {"IPv6 in brackets with a port", "[fd00::7]:4029;v6", {{1, "[fd00::7]:4029", "v6", ""}}},
        {"bare IPv6", "fd00::8", {{1, "[fd00::8]:4028", "", ""}}},
        {"accented names", "10.0.0.9;Máquina ção;galpão", {{1, "10.0.0.9:4028", "Máquina ção", "galpão"}}},
        {"CRLF, blank lines and comments keep the numbering",
         "\xEF\xBB\xBF# farm A\r\n10.0.0.1;a\r\n\r\n   \r\n10.0.0.2;b\r\n",
         {{2, "10.0.0.1:4028", "a", ""}, {5, "10.0.0.2:4028", "b", ""}}},
        {"no final line feed", "10.0.0.1\n10.0.0.2", {{1, "10.0.0.1:4028", "", ""}, {2, "10.0.0.2:4028", "", ""}}},
        {"same host, other ports", "10.0.0.1:4028\n10.0.0.1:4029",
         {{1, "10.0.0.1:4028", "", ""}, {2, "10.0.0.1:4029", "", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PastedList list = parsePastedList(c.text);
        // Reported before the size check, which ends the test on a mismatch: the reason for a
        // refused line is then already in the output.
        for (const PasteProblem& p : list.problems) ADD_FAILURE() << "line " << p.line << ": " << p.reason;
        ASSERT_EQ(list.devices.size(), c.devices.size());
        for (std::size_t i = 0; i < c.devices.size(); ++i) {
            EXPECT_EQ(list.devices[i].line, c.devices[i].line);
            EXPECT_EQ(list.devices[i].device.id(), c.devices[i].id);
            EXPECT_EQ(list.devices[i].device.name, c.devices[i].name);
            EXPECT_EQ(list.devices[i].device.group, c.devices[i].group);
        }
        EXPECT_TRUE(list.repeats.empty());
    }
}

TEST(PastedList, NamesEachBadLineByItsNumber) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<Refused> problems;
        // A bad line does not stop the reading. Devices from the other lines are still returned
        // beside the problems, and turning the whole list down is left to the caller.
        std::size_t good;  // devices read from the other lines
    };
    // One character over the limit, the shortest name that must be refused.
    const std::string longName(kMaxNameChars + 1, 'n');
    const std::vector<Case> cases = {
        {"address out of range", "10.0.0.1\n10.0.0.300;x\n10.0.0.2", {{2, ""}}, 2},
        {"port zero", "10.0.0.1:0", {{1, "porta inválida"}}, 0},
        {"port too big", "10.0.0.1:65536", {{1, "porta inválida"}}, 0},
        {"port not a number", "10.0.0.1:abc", {{1, "porta inválida"}}, 0},
        {"empty port", "10.0.0.1:;x", {{1, "porta inválida"}}, 0},
        {"no address", ";S19;rack", {{1, "falta o endereço"}}, 0},
        {"four fields", "10.0.0.1;a;b;c", {{1, "campos demais"}}, 0},
        {"unclosed bracket", "[fd00::1:4028", {{1, "\"]\""}}, 0},
        {"junk after the bracket", "[fd00::1]x", {{1, "\"]\""}}, 0},
        {"multicast", "224.0.0.1", {{1, ""}}, 0},
        {"name too long", "10.0.0.1;" + longName, {{1, "no máximo 64"}}, 0},
        {"control character in the group", std::string("10.0.0.1;a;b\x01"), {{1, "controle"}}, 0},
        {"invalid UTF-8 in the name", "10.0.0.1;\xff", {{1, "UTF-8"}}, 0},
        {"several bad lines", "x..y\n10.0.0.1\n\n10.0.0.2:99999\n", {{1, ""}, {4, "porta"}}, 1},
        {"same address, other name", "10.0.0.1;a\n10.0.0.2\n10.0.0.1;b", {{3, "linha 1"}}, 2},
        {"same address spelt otherwise, other group", "[::ffff:10.0.0.1];a;g\n10.0.0.1:4028;a;h", {{2, "linha 1"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PastedList list = parsePastedList(c.text);
        EXPECT_EQ(list.devices.size(), c.good);
        // Must stop the test on a mismatch, as the loop below indexes both lists by the same i.
        ASSERT_EQ(list.problems.size(), c.problems.size());
        for (std::size_t i = 0; i < c.problems.size(); ++i) {
            EXPECT_EQ(list.problems[i].line, c.problems[i].line);
            EXPECT_FALSE(list.problems[i].reason.empty());
            EXPECT_NE(list.problems[i].reason.find(c.problems[i].reason), std::string::npos) << list.problems[i].reason;
        }
    }
}

TEST(PastedList, LeavesOutCopiesOfAnEarlierLine) {
    const PastedList list = parsePastedList("10.0.0.1;a;g\n10.0.0.2\n10.0.0.1:4028 ; a ; g\n[::ffff:10.0.0.2]\n");
    EXPECT_TRUE(list.problems.empty());
    ASSERT_EQ(list.devices.size(), 2u);
    ASSERT_EQ(list.repeats.size(), 2u);
    EXPECT_EQ(list.repeats[0].line, 3u);
    EXPECT_EQ(list.repeats[0].firstLine, 1u);
    EXPECT_EQ(list.repeats[1].line, 4u);
    EXPECT_EQ(list.repeats[1].firstLine, 2u);
}

// For the parser an empty list is no problem; it is the paste route that answers 400 to such text.
TEST(PastedList, NothingButBlankLinesAndCommentsIsEmpty) {
    const PastedList list = parsePastedList("\n  \r\n# só um comentário\n\t\n");
    EXPECT_TRUE(list.devices.empty());
    EXPECT_TRUE(list.problems.empty());
}

}  // namespace
}  // namespace corvane::monitor::fleet
