// The "notify" settings: what is refused, what is masked, and that secrets
// go to the keeper and never into state.json.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/parse.hpp>

#include "common/state/state_json.h"
#include "monitor/notify/notify_settings.h"
#include "notify_fakes.h"

namespace corvane::monitor::notify {
namespace {

namespace bj = boost::json;
namespace sj = state::json;

// Masks end in "x9z8"; the tests search saved text for "AAHsecret" to see whether the token leaked
// into it.
constexpr const char* kToken = "123456789:AAHsecretTOKENvalue_x9z8";
// Has a port, a path and a query. Host and port may be shown, but the path and the query both
// count as secret, and the mask takes its tail from the end of the query.
constexpr const char* kHook = "https://ntfy.example.net:8443/fila-secreta-q1w2?auth=tk3n";

// The patch must be valid JSON, since bj::parse throws otherwise. A refusal seen by a test
// therefore comes from applyPatch.
Expected<NotifySettings> patched(const NotifySettings& current, std::string_view patch) {
    return applyPatch(current, bj::parse(patch));
}

TEST(NotifySettingsTest, MasksShowOnlyTheEndOfASecret) {
    // How much of the end is shown depends on the length: nothing of 3 characters, two of 8, four
    // of the long token. An empty secret gives an empty mask, so "not set" looks different from
    // "set but short".
    const struct {
        std::string_view secret;
        std::string_view mask;
    } secrets[] = {{"", ""}, {"abc", "…"}, {"abcdefgh", "…gh"}, {kToken, "…x9z8"}};
    for (const auto& c : secrets) {
        SCOPED_TRACE(c.secret);
        EXPECT_EQ(masked(c.secret), c.mask);
    }
    const struct {
        std::string_view url;
        std::string_view mask;
        bool plainOut;
    } urls[] = {
        {kHook, "https://ntfy.example.net:8443/…tk3n", false},
        {"https://discord.example.com", "https://discord.example.com", false},
        {"http://127.0.0.1:9000/hook/abcdefghijkl", "http://127.0.0.1:9000/…ijkl", false},
        {"http://localhost/x", "http://localhost/…", false},
        {"http://[::1]:80/notify", "http://[::1]:80/…fy", false},
        {"http://192.168.0.10/notify-me-please", "http://192.168.0.10/…ease", true},
        {"HTTP://example.com/", "", false},
    };
    for (const auto& c : urls) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(maskedUrl(c.url), c.mask);
        EXPECT_EQ(leavesInPlainText(c.url), c.plainOut);
    }
}

TEST(NotifySettingsTest, RestartsGoToThePhoneOnlyWhenChosen) {
    // Three null arguments stand for settings that were never stored, so this reads the defaults.
    const NotifySettings unset = readStored(nullptr, nullptr, nullptr);
    EXPECT_NE(std::find(unset.kinds.begin(), unset.kinds.end(), rules::AlertKind::offline), unset.kinds.end());
    EXPECT_EQ(std::find(unset.kinds.begin(), unset.kinds.end(), rules::AlertKind::rebooted), unset.kinds.end());
    // With offline present and rebooted absent, a size one below the full list shows that rebooted
    // is the only kind left out.
    EXPECT_EQ(unset.kinds.size(), everyKind().size() - 1);
}

// Each patch is applied to settings without a token or hooks, and must be refused with a message
// that names the part at fault.
TEST(NotifySettingsTest, RefusesWhatCannotBeSent) {
    NotifySettings current;
    current.kinds = everyKind();
    // Only the start of each message is given, as the check below uses starts_with. Messages count
    // hooks from 1, while channel ids count from 0. The hook ending in "…abcd" is refused because
    // no stored hook has that mask, and "7:30" because the hour needs two digits.
    const struct {
        std::string_view patch;
        std::string_view refusal;
    } cases[] = {
        {R"({"telegram": {"enabled": true}})", "Telegram: informe o token do bot e o chat para ativar."},
        {R"({"telegram": {"enabled": true, "botToken": "12:ab/../x", "chatId": "1"}})", "Telegram: token do bot inválido"},
        {R"({"telegram": {"chatId": "1 OR 2"}})", "Telegram: chat inválido"},
        {R"({"telegram": {"mode": "x"}})", "Telegram: campo desconhecido: mode."},
        {R"({"webhooks": [{"url": "ftp://example.com/x"}]})", "Webhook 1: endereço inválido"},
        {R"({"webhooks": [{"url": "https://user:pw@example.com/x"}]})", "Webhook 1: endereço inválido"},
        {R"({"webhooks": [{"url": "https://example.com/a b"}]})", "Webhook 1: endereço inválido"},
        {R"({"webhooks": [{"url": "https://example.com/x", "format": "xml"}]})", "Webhook 1: formato inválido"},
        {R"({"webhooks": [{"url": "https://example.com/…abcd"}]})", "Webhook 1: o endereço mascarado não corresponde"},
        {R"({"dailySummary": "24:00"})", "Resumo diário: use um horário HH:MM"},
        {R"({"dailySummary": "7:30"})", "Resumo diário: use um horário HH:MM"},
        {R"({"kinds": ["offline", "meteor"]})", "Tipo de alerta desconhecido: meteor."},
        {R"({"sms": true})", "Notificações no celular: campo desconhecido: sms."},
        {R"([])", "Notificações no celular: envie um objeto JSON."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        const auto result = patched(current, c.patch);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().text().starts_with(c.refusal)) << result.error().text();
    }
    std::string many = R"({"webhooks": [)";
    // Eleven addresses, ending in /0 to /10, each valid by itself, so the refusal is for their
    // number.
    for (int i = 0; i < 11; ++i) many += std::string(i ? "," : "") + R"({"url": "https://example.com/)" + std::to_string(i) + "\"}";
    EXPECT_FALSE(patched(current, many + "]}"));
}

// keeper_ and stored_ outlive the single NotifyConfig objects, so a second one built over them
// acts as the agent does after a restart.
class NotifyConfigTest : public ::testing::Test {
protected:
    // Saving writes to stored_ and succeeds. Every config made here shares that value and the same
    // keeper.
    NotifyConfig makeConfig() {
        return NotifyConfig(&keeper_, [this](const sj::Value& value) {
            stored_ = value;
            return Error{};
        });
    }
    // state.json's "settings" object as the file would hold it now.
    sj::Value settingsObject() const {
        sj::Value::Object o;
        // load() takes the whole settings object and finds its part under "notify", so the saved
        // value is wrapped in the same way.
        sj::set(o, "notify", stored_);
        return sj::Value{std::move(o)};
    }

    testing::MemoryKeeper keeper_;
    sj::Value stored_;
};

// Follows the secrets through a full cycle: split off on save, joined again on load, and erased
// when the settings drop them.
TEST_F(NotifyConfigTest, SecretsGoToTheKeeperAndComeBackWithTheRest) {
    NotifyConfig config = makeConfig();
    // One hook has a secret path and query and the other is a bare host, so both ways of storing
    // an address are covered.
    const auto next = patched(config.current(), std::string(R"({"telegram": {"enabled": true, "botToken": ")") + kToken +
                                                    R"(", "chatId": "-100123"}, "webhooks": [{"url": ")" + kHook +
                                                    R"(", "format": "ntfy"}, {"url": "https://discord.example.com"}],
                                                     "dailySummary": "07:30", "kinds": ["offline", "overheat"]})");
    ASSERT_TRUE(next) << next.error().text();
    ASSERT_FALSE(config.save(*next));

    const auto text = sj::format(stored_);
    ASSERT_TRUE(text);
    // Token, path and query are searched for one by one, as each could leak by itself. The scheme,
    // host and port do belong in the file, which the check for the bare address confirms.
    EXPECT_EQ(text->find("AAHsecret"), std::string::npos) << *text;
    EXPECT_EQ(text->find("fila-secreta"), std::string::npos) << *text;
    EXPECT_EQ(text->find("auth="), std::string::npos) << *text;
    EXPECT_NE(text->find("https://ntfy.example.net:8443"), std::string::npos) << *text;
    EXPECT_EQ(keeper_.secrets.at("telegram.botToken"), kToken);

    // A fresh config knows nothing until load() has joined the saved value with the secrets in the
    // keeper.
    NotifyConfig again = makeConfig();
    const sj::Value object = settingsObject();
    again.load(&object);
    EXPECT_FALSE(again.secretError());
    // Compares the settings as a whole, so a field that is not saved or not read back fails here.
    EXPECT_EQ(again.current(), *next);
    const auto channels = channelsOf(again.current());
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[0].id, "telegram");
    EXPECT_EQ(channels[1].url, kHook);
    EXPECT_EQ(channels[1].format, WebhookFormat::ntfy);
    // The second hook has position 1 counted from 0, though it is the third channel after Telegram
    // and the first hook.
    EXPECT_EQ(channels[2].id, "webhook:1");

    // Removing the secrets removes them from the keeper too.
    const auto cleared = patched(again.current(), R"({"telegram": {"enabled": false, "botToken": ""}, "webhooks": []})");
    ASSERT_TRUE(cleared);
    ASSERT_FALSE(again.save(*cleared));
    // An empty token sent with Telegram switched off removes the secret, unlike a masked one,
    // which keeps it. Dropping the hook from the list removes its address as well.
    EXPECT_TRUE(keeper_.secrets.empty());
}

// The page never holds the real secrets, so it can only send masks back. This test changes the
// order and other fields around them to show that each mask still finds its own secret.
TEST_F(NotifyConfigTest, AMaskedValueSentBackKeepsTheSecret) {
    NotifyConfig config = makeConfig();
    const auto first = patched(config.current(), std::string(R"({"telegram": {"enabled": true, "botToken": ")") +
                                                     kToken + R"(", "chatId": "42"}, "webhooks": [{"url": "https://a.example.com/one-secret-path"}, {"url": ")" +
                                                     kHook + R"("}]})");
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_FALSE(config.save(*first));
    // What the page shows, sent back with the hooks swapped and the chat changed.
    const bj::object shown = toJson(config.current());
    const std::string shownToken(shown.at("telegram").at("botToken").as_string());
    EXPECT_EQ(shownToken, "…x9z8");
    const auto& hooks = shown.at("webhooks").as_array();
    // hooks[1] is written first and hooks[0] second. A match by position would give each hook the
    // other's address.
    const std::string patch = R"({"telegram": {"botToken": ")" + shownToken + R"(", "chatId": "43"}, "webhooks": [)" +
                              R"({"url": ")" +
                              std::string(hooks[1].at("url").as_string()) + R"(", "format": "discord"}, {"url": ")" +
                              std::string(hooks[0].at("url").as_string()) + R"("}]})";
    const auto second = patched(config.current(), patch);
    ASSERT_TRUE(second) << second.error().text();
    // The mask "…x9z8" has become the stored token again, while the chat id beside it took its new
    // value.
    EXPECT_EQ(second->botToken, kToken);
    EXPECT_EQ(second->chatId, "43");
    ASSERT_EQ(second->webhooks.size(), 2u);
    EXPECT_EQ(second->webhooks[0].url, kHook);
    // The format comes from the patch: keeping the address does not mean keeping the whole old
    // hook.
    EXPECT_EQ(second->webhooks[0].format, WebhookFormat::discord);
    EXPECT_EQ(second->webhooks[1].url, "https://a.example.com/one-secret-path");
}

// A keeper that cannot be read (a locked keyring).
class LockedKeeper : public testing::MemoryKeeper {
public:
    // Fails with an error instead of an empty optional, so "cannot be read" stays distinct from
    // "was never set". put() and erase() are inherited and still work, on this keeper's own map.
    Expected<std::optional<std::string>> get(const std::string&) override {
        return fail(Error::message("o chaveiro está bloqueado"));
    }
};

// Three stages: save with a working keeper, load and save again while the keeper is locked, then
// load with the working keeper. The change made in the middle and the secrets from the start must
// both be there at the end.
TEST_F(NotifyConfigTest, SecretsThatCannotBeReadLeaveTheirChannelsUnused) {
    NotifyConfig config = makeConfig();
    const auto next = patched(config.current(), std::string(R"({"telegram": {"enabled": true, "botToken": ")") + kToken +
                                                    R"(", "chatId": "42"}, "webhooks": [{"url": ")" + kHook + R"("}]})");
    ASSERT_TRUE(next);
    ASSERT_FALSE(config.save(*next));

    LockedKeeper locked;
    NotifyConfig later(&locked, [](const sj::Value&) { return Error{}; });
    const sj::Value object = settingsObject();
    later.load(&object);
    // The failure is kept for the caller to show, and loading still goes on with the rest of the
    // settings.
    EXPECT_EQ(later.secretError().text(), "o chaveiro está bloqueado");
    // Neither channel can send without its secret, so none is offered. The hook itself stays in
    // the settings, marked secretMissing, and is not lost on the next save.
    EXPECT_TRUE(channelsOf(later.current()).empty());
    ASSERT_EQ(later.current().webhooks.size(), 1u);
    EXPECT_TRUE(later.current().webhooks[0].secretMissing);

    // The page sends back what it was shown with the daily summary changed:
    // the secrets it could not show stay where they are.
    bj::object shown = toJson(later.current());
    // There is nothing to mask, so the page gets an empty token. When it comes back it must not be
    // taken for a wish to remove the token.
    EXPECT_EQ(shown.at("telegram").at("botToken").as_string(), "");
    shown["dailySummary"] = "06:00";
    // Built over the readable keeper but not loaded until the locked save is done, so it reads
    // that save's result.
    NotifyConfig writer(&keeper_, [this](const sj::Value& value) {
        stored_ = value;
        return Error{};
    });
    const sj::Value lockedObject = settingsObject();
    LockedKeeper stillLocked;
    // Works over a keeper that fails every read, and writes to the same stored_ that the first
    // config filled.
    NotifyConfig lockedWriter(&stillLocked, [this](const sj::Value& value) {
        stored_ = value;
        return Error{};
    });
    lockedWriter.load(&lockedObject);
    const auto next2 = applyPatch(lockedWriter.current(), shown);
    ASSERT_TRUE(next2) << next2.error().text();
    // The save has to succeed although no secret could be read, or the daily summary could not be
    // changed while the keyring is locked.
    ASSERT_FALSE(lockedWriter.save(*next2));
    // Unlocked again: everything is back, the change kept.
    const sj::Value unlocked = settingsObject();
    writer.load(&unlocked);
    // keeper_ still holds the secrets of the first save. They are found again only if the value
    // saved under the locked keeper still refers to them.
    EXPECT_EQ(writer.current().botToken, kToken);
    EXPECT_TRUE(writer.current().telegramEnabled);
    ASSERT_EQ(writer.current().webhooks.size(), 1u);
    EXPECT_EQ(writer.current().webhooks[0].url, kHook);
    // Times are kept as minutes of the day: "06:00" is 360.
    EXPECT_EQ(writer.current().dailySummaryMinute, 6 * 60);
    EXPECT_EQ(channelsOf(writer.current()).size(), 2u);
}

// Passes a null keeper, so there is nowhere to put a secret. The save must fail as a whole and not
// write the token into the settings.
TEST_F(NotifyConfigTest, WithoutAKeeperASecretIsRefusedAndNothingSaved) {
    bool saved = false;
    NotifyConfig config(nullptr, [&](const sj::Value&) {
        saved = true;
        return Error{};
    });
    const auto next = patched(config.current(), std::string(R"({"telegram": {"enabled": true, "botToken": ")") + kToken +
                                                    R"(", "chatId": "42"}})");
    // The patch itself is fine; the missing keeper matters only at save().
    ASSERT_TRUE(next);
    // True means an Error came back. The two checks after it show that neither the stored value
    // nor the settings in use changed.
    EXPECT_TRUE(config.save(*next));
    EXPECT_FALSE(saved);
    EXPECT_FALSE(config.current().telegramEnabled);
    // A hook without a secret part needs no keeper.
    const auto plain = patched(config.current(), R"({"webhooks": [{"url": "https://discord.example.com"}]})");
    ASSERT_TRUE(plain);
    // This patch starts from current(), which has no token after the refused save, so nothing in
    // it asks for a keeper.
    EXPECT_FALSE(config.save(*plain));
    EXPECT_TRUE(saved);
}

}  // namespace
}  // namespace corvane::monitor::notify
