// The one read-modify-write of state.json that the installer and the agent
// share: what a change keeps, what an invalid file becomes under each
// policy, and that updates never overwrite each other.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "common/state/state_file.h"
#include "test_env.h"

namespace corvane::state {
namespace {

using testing::readFile;

json::Value number(double n) {
    json::Value v;
    v.data.emplace<double>(n);
    return v;
}

// Gives each test an owner-only folder of its own for state.json, below the isolated home, so that
// copies() sees nothing but what the update under test left there.
class StateUpdate : public testing::IsolatedHomeTest {
protected:
    std::string dir() const { return home() + "/app"; }
    std::string path() const { return dir() + "/state.json"; }
    void SetUp() override { testing::makeDirs(dir(), 0700); }
    std::vector<std::string> copies() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir())) {
            // Only the start of the name is matched, since the tests do not fix what follows it.
            if (e.path().filename().string().starts_with("state.json.invalid-")) found.push_back(e.path());
        }
        return found;
    }
    // The change handed to update() in most tests here. A default Error means the change went
    // well; one that carries a message makes the update fail, as
    // AFailedChangeLeavesEverythingAsItWas shows.
    static Error setN(json::Value::Object& top) {
        json::set(top, "n", number(1));
        return {};
    }
};

TEST_F(StateUpdate, InvalidFilesUnderEachPolicy) {
    struct Case {
        const char* label;
        std::string content;  // "": no file
        IfInvalid policy;
        bool succeeds;
        bool copied;
    };
    // A missing file is no invalid file: both policies start from an empty object and leave no
    // copy. Text that is cut off and valid JSON whose top is not an object, such as [1], are
    // treated alike: refuse fails, keepCopy sets the file aside and goes on.
    const Case cases[] = {
        {"missing, refuse", "", IfInvalid::refuse, true, false},
        {"missing, keep a copy", "", IfInvalid::keepCopy, true, false},
        {"valid, keep a copy", R"({"a":true})", IfInvalid::keepCopy, true, false},
        {"not JSON, refuse", "{\"a\":", IfInvalid::refuse, false, false},
        {"not an object, refuse", "[1]", IfInvalid::refuse, false, false},
        {"not JSON, keep a copy", "{\"a\":", IfInvalid::keepCopy, true, true},
        {"not an object, keep a copy", "[1]", IfInvalid::keepCopy, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The folder is made anew for each row, otherwise a copy from an earlier row would be
        // counted in this one.
        std::filesystem::remove_all(dir());
        testing::makeDirs(dir(), 0700);
        if (!c.content.empty()) testing::writeFile(path(), c.content, 0600);

        const auto updated = update(path(), setN, c.policy);
        ASSERT_EQ(updated.has_value(), c.succeeds) << (updated ? "" : updated.error().text());
        if (!c.succeeds) {
            EXPECT_TRUE(updated.error().text().starts_with("state.json existente e invalido: "));
            // A refusal must leave the invalid file byte for byte as it was.
            EXPECT_EQ(readFile(path()), c.content);
            EXPECT_TRUE(copies().empty());
            continue;
        }
        EXPECT_EQ(testing::fileMode(path()), 0600u);
        const auto found = copies();
        if (!c.copied) {
            EXPECT_TRUE(found.empty());
            EXPECT_EQ(updated->invalidCopy, "");
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        // The result names the copy by its full path. The copy holds the old bytes, and the new
        // file holds only "n", so nothing of the invalid content is carried over.
        EXPECT_EQ(updated->invalidCopy, found[0]);
        EXPECT_EQ(readFile(found[0]), c.content);
        EXPECT_EQ(readFile(path()), "{\n  \"n\": 1\n}");
    }
}

TEST_F(StateUpdate, AFailedChangeLeavesEverythingAsItWas) {
    // The second content is invalid and the policy is keepCopy, so a copy would be due if the
    // change had succeeded. Its absence shows that a failed change leaves none behind.
    for (const std::string content : {R"({"a":true})", "{\"a\":"}) {
        SCOPED_TRACE(content);
        testing::writeFile(path(), content, 0600);
        const auto updated = update(
            path(), [](json::Value::Object&) { return Error::message("recusado"); }, IfInvalid::keepCopy);
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error().text(), "recusado");
        EXPECT_EQ(readFile(path()), content);
        EXPECT_TRUE(copies().empty()) << "no copy of a file that was not replaced";
    }
}

TEST_F(StateUpdate, OnlyARegularFileIsReplacedWhenKeepingACopy) {
    // Opening a FIFO for reading normally blocks until a writer comes, so an update that simply
    // opened the path would hang here instead of failing.
    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    const auto updated = update(path(), setN, IfInvalid::keepCopy);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text(), "state.json não é um arquivo comum");
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(StateUpdate, ConcurrentUpdatesAllCount) {
    // Four threads add 1 fifty times each, so the count must reach 4 * 50 = 200. One update that
    // overwrote another's result would leave it lower.
    testing::writeFile(path(), R"({"count":0,"other":"kept"})", 0600);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kEach; ++i) {
                const auto updated = update(path(), [](json::Value::Object& top) {
                    // The count is read from the tree that update() hands over, not beforehand, so
                    // reading and adding belong to the same update. The seeded "count" must be
                    // there, as find's result is used directly.
                    const double n = std::get<double>(json::find(top, "count")->data);
                    json::set(top, "count", number(n + 1));
                    return Error{};
                });
                EXPECT_TRUE(updated) << updated.error().text();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(readFile(path()), "{\n  \"count\": 200,\n  \"other\": \"kept\"\n}");
}

// A link planted beside the state file, or in its place, by someone who can
// write to the folder: the file it points to keeps its bytes and its mode.
TEST_F(StateUpdate, PlantedLinksAreNeverWrittenThrough) {
    struct Case {
        const char* label;
        const char* linkAt;  // appended to the state file's path
        IfInvalid policy;
        bool succeeds;  // false: refused with the Portuguese link message
    };
    const Case cases[] = {
        {"link at .new, refuse", ".new", IfInvalid::refuse, true},
        {"link at .new, keep a copy", ".new", IfInvalid::keepCopy, true},
        {"link at state.json, refuse", "", IfInvalid::refuse, false},
        {"link at state.json, keep a copy", "", IfInvalid::keepCopy, false},
    };
    const std::string victim = home() + "/victim";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // remove_all deletes a symbolic link itself and does not follow it, so clearing the folder
        // leaves the victim in place.
        std::filesystem::remove_all(dir());
        testing::makeDirs(dir(), 0700);
        testing::writeFile(victim, R"({"precious": true})", 0644);
        // chmod is not subject to the umask, so the victim has exactly 0644. That differs from the
        // state file's 0600, and a mode change through the link would show.
        ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
        // An empty linkAt puts the link at state.json itself, ".new" puts it at state.json.new.
        const std::string link = path() + c.linkAt;
        ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

        const auto updated = update(path(), setN, c.policy);

        // These three checks hold for every row, whether the update succeeds or is refused.
        EXPECT_EQ(readFile(victim), R"({"precious": true})");
        EXPECT_EQ(testing::fileMode(victim), 0644u);
        EXPECT_TRUE(copies().empty());
        if (c.succeeds) {
            ASSERT_TRUE(updated) << updated.error().text();
            EXPECT_EQ(readFile(path()), "{\n  \"n\": 1\n}");
            // symlink_status looks at the link itself, so even a leftover link to an existing file
            // would be found.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path() + ".new")));
            continue;
        }
        ASSERT_FALSE(updated);
        EXPECT_TRUE(updated.error().is(std::errc::too_many_symbolic_link_levels)) << updated.error().text();
        EXPECT_TRUE(updated.error().text().starts_with("state.json é um link simbólico")) << updated.error().text();
        EXPECT_EQ(testing::linkTarget(link), victim) << "the link is left alone";
    }
}

TEST_F(StateUpdate, ReadDoesNotFollowALink) {
    const std::string victim = home() + "/victim";
    // The target is valid JSON, so only the link can be the reason for the refusal.
    testing::writeFile(victim, R"({"a": 1})", 0600);
    ASSERT_EQ(::symlink(victim.c_str(), path().c_str()), 0);
    const auto read = state::read(path());
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(std::errc::too_many_symbolic_link_levels)) << read.error().text();
}

TEST_F(StateUpdate, FileIsOwnerOnlyUnderAnOpenUmask) {
    // With a umask of 0 the file gets exactly the mode that update() asks for. The umask belongs
    // to the whole process, so it is put back before the assertions, which may leave the test
    // early.
    const mode_t old = ::umask(0);
    const auto updated = update(path(), setN);
    ::umask(old);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(testing::fileMode(path()), 0600u);
}

}  // namespace
}  // namespace corvane::state
