// Where the agent keeps its secrets: the desktop's keyring over a private
// session bus (a keyring of our own, tests/support/fake_secret_service.h),
// and the file of its own when the session has no keyring that opens
// without asking the user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "desktop_fixture.h"
#include "fake_secret_service.h"
#include "monitor/desktop/dbus_message.h"
#include "monitor/desktop/secret_store.h"
#include "scoped_umask.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using monitor::desktop::BusError;
using monitor::desktop::openSecretKeeper;
using monitor::desktop::SecretKeeperOptions;
using monitor::desktop::SecretKeeper;

constexpr const char* kToken = "7311945210:AAHk3xQ-secret-token-bf09";

// The constructor starts the bus and no keyring, so a test that builds no FakeSecretService has a
// reachable bus with nobody answering for the keyring. The log callback captures this fixture, so
// a keeper must not outlive the test that opened it.
class SecretStoreTest : public DesktopBusTest {
protected:
    SecretStoreTest() { startBus(); }

    std::string secretFile() const { return home() + "/.config/Corvane/secrets.json"; }

    // Choosing between keyring and file happens in here, so environment, keyring and file must be
    // set up before the call. Which one was taken shows in where(), and the reason for a fallback
    // in log_.
    std::unique_ptr<SecretKeeper> open(std::chrono::milliseconds timeout = 2s) {
        SecretKeeperOptions options;
        options.timeout = timeout;
        options.log = [this](const std::string& line) { log_.push_back(line); };
        return openSecretKeeper(options);
    }

    std::string logText() const {
        std::string all;
        for (const std::string& line : log_) all += line + "\n";
        return all;
    }

    // Gathers the lines of each keeper opened by open(). Tests that loop over cases clear it
    // first, or a line from an earlier case could satisfy the search of a later one.
    std::vector<std::string> log_;
};

TEST_F(SecretStoreTest, KeyringHoldsTheSecretUnderOurLabelAndAttributes) {
    FakeSecretService keyring(address());
    auto keeper = open();
    ASSERT_EQ(keeper->where(), "secretService") << logText();

    // An Error is true when something failed, so ASSERT_FALSE around put or erase means that the
    // call succeeded.
    ASSERT_FALSE(keeper->put("telegram.botToken", kToken));
    const auto items = keyring.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Corvane Monitor: telegram.botToken");
    const std::map<std::string, std::string> attributes{{"application", "corvane-monitor"},
                                                        {"key", "telegram.botToken"}};
    EXPECT_EQ(items[0].attributes, attributes);
    EXPECT_EQ(items[0].secret, kToken);
    // One entry means that opening the keeper and the put shared a single session.
    EXPECT_EQ(keyring.sessionsAsked(), std::vector<std::string>{"plain"});

    auto got = keeper->get("telegram.botToken");
    ASSERT_TRUE(got) << got.error().text();
    // Two layers: the outer result tells whether the reading worked, the inner optional whether
    // the key is there. A missing key is thus a success holding nullopt, as checked after the
    // erase below.
    EXPECT_EQ(*got, std::optional<std::string>(kToken));

    ASSERT_FALSE(keeper->erase("telegram.botToken"));
    EXPECT_TRUE(keyring.items().empty());
    got = keeper->get("telegram.botToken");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, std::nullopt);
    EXPECT_FALSE(keeper->erase("telegram.botToken")) << "erasing what is not there";
    EXPECT_FALSE(exists(secretFile()));
}

// The same steps through either keeper: a put replaces, keys stay apart,
// any text goes in and comes back whole.
TEST_F(SecretStoreTest, BothKeepersReplaceAndKeepKeysApart) {
    struct Step {
        enum { put, erase } action;
        const char* key;
        std::string secret;
    };
    // The second put of telegram.botToken comes after another key's, so replacing must go by key
    // and not by position. The empty secret must stay distinct from an absent one, and the last
    // put carries characters that JSON has to escape.
    const std::vector<Step> steps = {
        {Step::put, "telegram.botToken", "first"},
        {Step::put, "webhook:0.url", "https://ntfy.example/tópico-ção?auth=1"},
        {Step::put, "telegram.botToken", "second"},
        {Step::put, "webhook:1.url", ""},
        {Step::put, "webhook:2.url", "line\nbreak \"quoted\" \\ back\tslash"},
        {Step::erase, "webhook:0.url", ""},
    };
    // Both the erased key and the one never put read as nullopt, while webhook:1.url reads as a
    // present, empty text.
    const std::map<std::string, std::optional<std::string>> expected = {
        {"telegram.botToken", "second"},
        {"webhook:0.url", std::nullopt},
        {"webhook:1.url", ""},
        {"webhook:2.url", "line\nbreak \"quoted\" \\ back\tslash"},
        {"never.put", std::nullopt},
    };
    // The keyring round goes first and leaves no file behind, so the file round starts from
    // nothing.
    for (const bool withKeyring : {true, false}) {
        SCOPED_TRACE(withKeyring ? "keyring" : "file");
        // Declared before the keeper, so the keyring is still there when the keeper is destroyed
        // at the end of the round.
        std::optional<FakeSecretService> keyring;
        if (withKeyring) keyring.emplace(address());
        auto keeper = open();
        ASSERT_EQ(keeper->where(), withKeyring ? "secretService" : "file") << logText();
        for (const Step& step : steps) {
            SCOPED_TRACE(step.key);
            const Error e = step.action == Step::put ? keeper->put(step.key, step.secret) : keeper->erase(step.key);
            ASSERT_FALSE(e) << e.text();
        }
        for (const auto& [key, value] : expected) {
            SCOPED_TRACE(key);
            auto got = keeper->get(key);
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, value);
        }
        if (keyring) {
            // Five puts over four keys, one of them replaced, make four items; the erase leaves
            // three.
            EXPECT_EQ(keyring->items().size(), 3u) << "one item per key";
            EXPECT_FALSE(exists(secretFile()));
        } else {
            // An independent reader sees exactly the secrets kept.
            const auto file = nlohmann::json::parse(readFile(secretFile()));
            // The whole object is compared, so an erased key left behind with an empty or null
            // value would fail as well.
            EXPECT_EQ(file, (nlohmann::json{{"telegram.botToken", "second"},
                                            {"webhook:1.url", ""},
                                            {"webhook:2.url", "line\nbreak \"quoted\" \\ back\tslash"}}));
        }
    }
}

// Where the keyring cannot be used without the user, the secrets go to the
// file, and the log says why.
TEST_F(SecretStoreTest, FallsBackToTheFile) {
    struct Case {
        const char* name;
        enum { noBus, noKeyring, noDefaultCollection, locked } setup;
        const char* reason;  // part of the log line
    };
    const Case cases[] = {
        {"no session bus", Case::noBus, "nenhum barramento de sessão"},
        {"no keyring on the bus", Case::noKeyring, "ServiceUnknown"},
        {"no default collection", Case::noDefaultCollection, "não há coleção padrão"},
        {"locked behind a password", Case::locked, "pediria confirmação ou senha"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this clearing, the secret and the log of the previous case would still be there
        // for the next one.
        log_.clear();
        (void)files::removeAll(home() + "/.config");
        std::optional<FakeSecretService> keyring;
        if (c.setup == Case::noBus) {
            // Unsetting the address is not enough: D-Bus clients may also look for a socket named
            // bus under XDG_RUNTIME_DIR, so that points to a folder without one.
            env().unset("DBUS_SESSION_BUS_ADDRESS");
            env().set("XDG_RUNTIME_DIR", root() / "no-runtime");
        } else {
            // Changes to the environment last from one case to the next, so what the first case
            // took away is put back here.
            env().set("DBUS_SESSION_BUS_ADDRESS", address());
            env().set("XDG_RUNTIME_DIR", runtimeDir());
        }
        if (c.setup == Case::noDefaultCollection) keyring.emplace(address(), false);
        if (c.setup == Case::locked) {
            keyring.emplace(address());
            keyring->setLocked(true);
        }

        auto keeper = open();
        ASSERT_EQ(keeper->where(), "file");
        EXPECT_NE(logText().find(c.reason), std::string::npos) << logText();
        ASSERT_FALSE(keeper->put("telegram.botToken", kToken));
        auto got = keeper->get("telegram.botToken");
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, std::optional<std::string>(kToken));
        EXPECT_EQ(fileMode(secretFile()), 0600u);
        if (keyring) {
            // The put after the fallback must have gone to the file alone, even with a keyring
            // running that refused only to open.
            EXPECT_TRUE(keyring->items().empty());
            // Nobody was asked for a password, and no prompt was left open.
            EXPECT_EQ(keyring->promptsShown(), 0);
            // Compared with the number made rather than with a fixed count, so it also holds for a
            // case in which the keyring made no prompt.
            EXPECT_EQ(keyring->promptsDismissed(), keyring->promptsMade());
        }
    }
}

// Secrets kept in the file while there was no keyring move into the keyring
// once there is one, unless the keyring refuses them: then the file stays in
// use, whole.
TEST_F(SecretStoreTest, FileSecretsMoveIntoTheKeyringWhenThereIsOne) {
    // Two secrets, so that the item count below tells a complete move (2) from a partial one (1).
    const std::string kept = R"({"telegram.botToken":"from-file","webhook:0.url":"https://a.example/x"})";
    struct Case {
        const char* name;
        std::string content;
        bool keyringRefuses;
        const char* where;
        bool fileStays;
        const char* log;
    };
    // A refusal by the keyring keeps the file in use. A file that cannot be parsed does not keep
    // the keyring from being used, but is left as it was for the user to recover.
    const Case cases[] = {
        {"moved", kept, false, "secretService", false, "movidos"},
        {"keyring refuses", kept, true, "file", true, "não puderam ir para o chaveiro"},
        {"file unreadable", "{not json", false, "secretService", true, "não foram lidos"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // The file has to be in place before open(), since the move happens while the keeper is
        // being opened.
        makeDirs(home() + "/.config/Corvane", 0700);
        writeFile(secretFile(), c.content, 0600);
        // A new keyring for each case, so the items counted below are only those this case moved.
        FakeSecretService keyring(address());
        if (c.keyringRefuses) keyring.failCalls("CreateItem");

        auto keeper = open();
        EXPECT_EQ(keeper->where(), c.where);
        EXPECT_NE(logText().find(c.log), std::string::npos) << logText();
        EXPECT_EQ(exists(secretFile()), c.fileStays);
        if (c.fileStays) {
            EXPECT_EQ(readFile(secretFile()), c.content);
        }
        if (c.content == kept) {
            // Read through whichever keeper was chosen: the caller gets the same secret whether or
            // not the move went through.
            auto got = keeper->get("telegram.botToken");
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, std::optional<std::string>("from-file"));
            // None at all when refused: the secrets must not end up split between the keyring and
            // the file.
            EXPECT_EQ(keyring.items().size(), c.keyringRefuses ? 0u : 2u);
        }
        (void)files::removeAll(home() + "/.config");
    }
}

// A keyring that takes no answer at all must not hold the agent up for
// longer than the time-out.
TEST_F(SecretStoreTest, FallsBackWhenTheKeyringDoesNotAnswer) {
    BusError error;
    // This connection owns the keyring's name but never reads its messages, so a call to it is
    // delivered and gets neither a reply nor an immediate ServiceUnknown error. Only the keeper's
    // own time-out can end the wait.
    DBusConnection* silent = dbus_connection_open_private(address().c_str(), &error.error);
    ASSERT_TRUE(silent) << error.error.message;
    ASSERT_TRUE(dbus_bus_register(silent, &error.error)) << error.error.message;
    // With DO_NOT_QUEUE the request fails if the name is already owned, instead of waiting in line
    // behind the owner and leaving the test to talk to someone else.
    ASSERT_EQ(dbus_bus_request_name(silent, "org.freedesktop.secrets", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error.error),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);

    const auto started = std::chrono::steady_clock::now();
    auto keeper = open(300ms);
    // Ten times the time-out given, which leaves room for a slow machine, yet well below the 25 s
    // libdbus waits by default.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(keeper->where(), "file");
    EXPECT_NE(logText().find("OpenSession"), std::string::npos) << logText();
    // libdbus requires a private connection to be closed by its owner before the last reference is
    // dropped.
    dbus_connection_close(silent);
    dbus_connection_unref(silent);
}

// A keyring locked after the agent started: the call fails (the caller
// reports it) instead of putting a password dialog in front of the user,
// and works again once the user has unlocked it.
TEST_F(SecretStoreTest, KeyringLockedLaterFailsWithoutAPrompt) {
    FakeSecretService keyring(address());
    auto keeper = open();
    ASSERT_EQ(keeper->where(), "secretService") << logText();
    // Stored while unlocked and different from kToken, so the last check can tell whether the
    // refused put or erase changed anything.
    ASSERT_FALSE(keeper->put("telegram.botToken", "old"));

    keyring.setLocked(true);
    const Error put = keeper->put("telegram.botToken", kToken);
    ASSERT_TRUE(put);
    EXPECT_NE(put.text().find("senha"), std::string::npos) << put.text();
    EXPECT_EQ(put.text().find(kToken), std::string::npos) << put.text();
    auto got = keeper->get("telegram.botToken");
    EXPECT_FALSE(got);
    EXPECT_TRUE(keeper->erase("telegram.botToken"));
    EXPECT_EQ(keyring.promptsShown(), 0);
    EXPECT_EQ(keyring.promptsDismissed(), keyring.promptsMade());
    // The put, the get and the erase must each have run into the lock. Without this minimum, the
    // two checks above would also pass if no prompt had ever been made.
    EXPECT_GE(keyring.promptsMade(), 3);

    // The same keeper is used again without reopening, and "old" shows that neither the failed put
    // nor the failed erase touched the item.
    keyring.setLocked(false);
    got = keeper->get("telegram.botToken");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, std::optional<std::string>("old"));
}

// The keyring daemon ends and another starts (the sessions of the first are
// gone): the keeper fails while there is none, then opens a new session.
TEST_F(SecretStoreTest, KeyringRestartedOpensANewSession) {
    // Held by pointer so that the keyring can end in mid-test while the keeper that talked to it
    // lives on.
    auto first = std::make_unique<FakeSecretService>(address());
    auto keeper = open();
    ASSERT_EQ(keeper->where(), "secretService") << logText();
    ASSERT_FALSE(keeper->put("telegram.botToken", "before"));
    first.reset();

    // The choice made at opening stands: with the keyring gone the get reports an error, and does
    // not turn to the file or claim that the key is absent.
    auto got = keeper->get("telegram.botToken");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("chaveiro da sessão"), std::string::npos) << got.error().text();

    // The second keyring starts empty, so the token read back can only come from the put made
    // after the restart.
    FakeSecretService second(address());
    ASSERT_FALSE(keeper->put("telegram.botToken", kToken));
    got = keeper->get("telegram.botToken");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, std::optional<std::string>(kToken));
    EXPECT_EQ(second.sessionsAsked(), std::vector<std::string>{"plain"});
}

// The file is the user's alone from its first byte, whatever the umask;
// one found opened up is narrowed back to 0600 (and logged) rather than
// refused, as the agent does with its other files.
TEST_F(SecretStoreTest, FileIsTheUsersAloneAndIsNarrowedWhenFoundOpen) {
    // With a umask of 0 the system removes no permission bits, so the modes checked below are
    // exactly those the keeper asked for.
    ScopedUmask umask(0);
    auto keeper = open();
    ASSERT_EQ(keeper->where(), "file");
    ASSERT_FALSE(keeper->put("telegram.botToken", kToken));
    EXPECT_EQ(fileMode(secretFile()), 0600u);
    EXPECT_EQ(fileMode(home() + "/.config/Corvane"), 0700u);

    struct Case {
        const char* name;
        mode_t widened;
        bool byPut;  // else by a get
    };
    // Each case starts from the 0600 that the previous one ended with. In the last, 0700 gives
    // nothing to other users and is still brought to exactly 0600. Its get also shows that the put
    // of another key in the second case kept the token.
    for (const Case& c : {Case{"group readable, then read", 0640, false}, Case{"world writable, then put", 0666, true},
                          Case{"executable, then read", 0700, false}}) {
        SCOPED_TRACE(c.name);
        log_.clear();
        ASSERT_EQ(::chmod(secretFile().c_str(), c.widened), 0);
        if (c.byPut) {
            ASSERT_FALSE(keeper->put("webhook:0.url", "https://example.invalid/x"));
        } else {
            auto got = keeper->get("telegram.botToken");
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, std::optional<std::string>(kToken));
        }
        EXPECT_EQ(fileMode(secretFile()), 0600u);
        EXPECT_NE(logText().find("restritas ao usuário"), std::string::npos) << logText();
    }
}

// A link or a FIFO at the file's path makes each call fail, while opening the keeper still
// succeeds. What the link points to must be neither returned as a secret nor written to.
TEST_F(SecretStoreTest, FileRefusesWhatIsNotAPlainFile) {
    makeDirs(home() + "/.config/Corvane", 0700);
    const std::string elsewhere = root() / "elsewhere.json";
    writeFile(elsewhere, "{\"telegram.botToken\": \"planted\"}", 0600);
    ASSERT_EQ(::symlink(elsewhere.c_str(), secretFile().c_str()), 0);
    auto keeper = open();
    ASSERT_EQ(keeper->where(), "file");

    auto got = keeper->get("telegram.botToken");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("link simbólico"), std::string::npos) << got.error().text();
    EXPECT_TRUE(keeper->put("telegram.botToken", kToken));
    // The refused put must not have written through the link, nor replaced the link with a file of
    // its own.
    EXPECT_EQ(readFile(elsewhere), "{\"telegram.botToken\": \"planted\"}");
    EXPECT_TRUE(isLink(secretFile()));

    ASSERT_EQ(::unlink(secretFile().c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here: a get
    // that opened it that way would hang this test instead of failing.
    ASSERT_EQ(::mkfifo(secretFile().c_str(), 0600), 0);
    got = keeper->get("telegram.botToken");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("não é um arquivo comum"), std::string::npos) << got.error().text();
}

// No failure, of the keyring or the file, carries the secret in its text:
// it would end up in the log and on the page.
TEST_F(SecretStoreTest, ErrorsNeverHoldTheSecret) {
    struct Case {
        const char* name;
        // Sets up its own failure and returns the resulting Error. A keyring made inside ends with
        // the call, so the cases after the first get the file keeper.
        std::function<Error()> run;
        const char* error;  // part of the message, so that the right failure is seen
    };
    const Case cases[] = {
        {"keyring quoting the call",
         [this] {
             FakeSecretService keyring(address());
             auto keeper = open();
             EXPECT_EQ(keeper->where(), "secretService");
             // Set only after open(), so that the keeper has already settled on the keyring and it
             // is the put itself that fails.
             keyring.failCalls("CreateItem");
             return keeper->put("telegram.botToken", kToken);
         },
         "refused CreateItem"},
        {"config folder is a file",
         [this] {
             // A plain file where the folder should be, so the path to secrets.json cannot be
             // created.
             writeFile(home() + "/.config", "", 0600);
             return open()->put("telegram.botToken", kToken);
         },
         ".config"},
        {"file with broken JSON",
         [this] {
             makeDirs(home() + "/.config/Corvane", 0700);
             // The text ends inside the string, right after the token. JSON parsers tend to quote
             // what they last read in their message, which would carry the token along.
             writeFile(secretFile(), std::string("{\"telegram.botToken\": \"") + kToken, 0600);
             auto got = open()->get("telegram.botToken");
             return got ? Error{} : got.error();
         },
         "secrets.json inválido"},
        {"file with a value that is not text",
         [this] {
             makeDirs(home() + "/.config/Corvane", 0700);
             writeFile(secretFile(), std::string("{\"telegram.botToken\": [\"") + kToken + "\"]}", 0600);
             // The put is for another key, but the file has to be read before it can be rewritten,
             // so the bad value under telegram.botToken stops it.
             return open()->put("webhook:0.url", "x");
         },
         "secrets.json inválido"},
        {"file given bytes that are not text",
         [this] { return open()->put("telegram.botToken", std::string(kToken) + "\xff"); },
         "UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)files::removeAll(home() + "/.config");
        const Error e = c.run();
        ASSERT_TRUE(e);
        EXPECT_NE(e.text().find(c.error), std::string::npos) << e.text();
        EXPECT_EQ(e.text().find(kToken), std::string::npos) << e.text();
        // The outer text may be clean while an error it wraps still quotes the input, so the whole
        // chain of causes is searched.
        for (const Error* cause = e.cause(); cause; cause = cause->cause())
            EXPECT_EQ(cause->text().find(kToken), std::string::npos) << cause->text();
    }
}

// With neither a home nor a bus, opening still yields a file keeper, and the failure shows up on
// each call.
TEST_F(SecretStoreTest, FileKeeperWithoutAHomeFailsOnEveryCall) {
    env().set("HOME", "");
    env().unset("DBUS_SESSION_BUS_ADDRESS");
    env().unset("XDG_RUNTIME_DIR");
    auto keeper = open();
    ASSERT_EQ(keeper->where(), "file");
    EXPECT_TRUE(keeper->put("telegram.botToken", kToken));
    // The opposite sense of the lines around it: a false result from get is a failure, while a
    // true Error from put or erase is one.
    EXPECT_FALSE(keeper->get("telegram.botToken"));
    EXPECT_TRUE(keeper->erase("telegram.botToken"));
}

}  // namespace
}  // namespace corvane::testing
