// The senders of alerts, against a Telegram fake and web hook receivers of
// our own over HTTPS on 127.0.0.1: each format's request as the service
// reads it, which failures the queue may retry, and that a bot's token or a
// hook's secret never reaches an error text.
#include "monitor/notify/senders.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "monitor/poll/resolver.h"
#include "test_env.h"
#include "test_tls.h"

namespace corvane::monitor::notify {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Answer;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TestAuthority;
using corvane::testing::TestReceiver;
using nlohmann::json;

// Sends messages through real HTTPS requests to a receiver on the loopback address and checks both
// the request that arrives and the outcome that comes back. The fixture creates a certificate
// authority, makes it the trusted one through the environment and points the Telegram base address
// at the receiver, so the code under test runs unchanged. Each table of cases pairs a channel, and
// often a canned answer, with the expected request or with the expected error text and whether the
// failure is permanent. Shown addresses keep only the last four characters of a token or hook
// path, which is why the sample secrets have recognisable endings.
constexpr const char* kToken = "123456:ABC-DEF1234ghIkl-zyx57W2v1u123ew11";

WallClock::time_point at(std::int64_t secondsSinceEpoch) {
    return WallClock::time_point(std::chrono::seconds(secondsSinceEpoch));
}

Message overheat() {
    Message m;
    m.event = "started";
    m.kind = "overheat";
    m.title = "Temperatura alta";
    m.text = "S19-07 (Galpão 2): temperatura alta desde 14:05, 92 °C nos chips";
    m.device = "10.0.0.7:4028";
    m.name = "S19-07";
    m.group = "Galpão 2";
    // The quarter second is there to be dropped: the JSON bodies below expect 14:05:09Z.
    m.started = at(1772373909) + 250ms;  // 2026-03-01T14:05:09.25Z
    m.priority = 4;
    return m;
}

TEST(Rfc3339, WritesUtcToTheSecond) {
    EXPECT_EQ(rfc3339(at(0)), "1970-01-01T00:00:00Z");
    // 999 ms still gives second 09, so fractions are cut off and not rounded.
    EXPECT_EQ(rfc3339(at(1772373909) + 999ms), "2026-03-01T14:05:09Z");
    // A leap day in a century year: 2000 is divisible by 400 and so has a 29 February.
    EXPECT_EQ(rfc3339(at(951782400)), "2000-02-29T00:00:00Z");
}

TEST(TelegramApiBase, IsTheBotApiUnlessTheEnvironmentNamesAnother) {
    ScopedEnv env;
    env.unset("CORVANE_TELEGRAM_API");
    EXPECT_EQ(telegramApiBase(), "https://api.telegram.org");
    // The slash at the end has to go, since paths beginning with a slash are appended to the base.
    // The changed value shows at the next call, which the fixture below depends on.
    env.set("CORVANE_TELEGRAM_API", "https://127.0.0.1:9443/");
    EXPECT_EQ(telegramApiBase(), "https://127.0.0.1:9443");
}

// A trusted test authority, a receiver with a certificate for 127.0.0.1,
// and the Bot API pointed at it.
class Senders : public ::testing::Test {
protected:
    Senders() : receiver_(ca_.issue({"localhost"}, {"127.0.0.1"})) {
        ca_.writeCertificate(dir_ / "ca.pem");
        env_.set("SSL_CERT_FILE", dir_ / "ca.pem");
        // An inherited certificate directory could add other authorities to the trusted ones.
        env_.unset("SSL_CERT_DIR");
        env_.set("CORVANE_TELEGRAM_API", receiver_.url());
    }

    Channel telegram() const {
        Channel c;
        c.id = "telegram";
        c.kind = ChannelKind::telegram;
        c.botToken = kToken;
        c.chatId = "-1001234567890";
        return c;
    }

    // The default path ends in 9f3k, the part that error texts may show.
    Channel webhook(WebhookFormat format, const std::string& path = "/hooks/fazenda-secret-9f3k") const {
        Channel c;
        c.id = "webhook:0";
        c.kind = ChannelKind::webhook;
        c.url = receiver_.url() + path;
        c.format = format;
        return c;
    }

    // Declared before env_, so the directory outlives the environment variable that names a file
    // in it.
    TempDir dir_;
    ScopedEnv env_;
    TestAuthority ca_;
    TestReceiver receiver_;
};

TEST_F(Senders, SendEachFormatAsItsServiceReadsIt) {
    Message ended = overheat();
    ended.event = "ended";
    // 1772375709 is 1800 seconds after the start, hence 14:35:09Z in the expected body.
    ended.ended = at(1772375709);
    // A summary has no device, name, group or times. In JSON the texts become empty strings and
    // the two times become null.
    Message summary;
    summary.event = "summary";
    summary.title = "Resumo do dia";
    summary.text = "Média 1,2 PH/s; 118 online, 2 offline";
    summary.priority = 9;  // beyond ntfy's scale
    // Its title contains ã, which a plain header value cannot carry as ASCII, so the ntfy case
    // expects the whole title encoded in base64. The ASCII title of the summary is expected as it
    // stands.
    Message poolDead = overheat();
    poolDead.kind = "poolDead";
    poolDead.title = "Pool sem conexão";

    struct Case {
        std::string name;
        Channel channel;
        Message message;
        std::string target;
        std::string contentType;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;  // JSON compared as a value when the type is JSON, else as bytes
    };
    const Case cases[] = {
        {"telegram", telegram(), overheat(), std::string("/bot") + kToken + "/sendMessage", "application/json", {},
         R"({"chat_id":"-1001234567890","text":"S19-07 (Galpão 2): temperatura alta desde 14:05, 92 °C nos chips"})"},
        {"json, started", webhook(WebhookFormat::json), overheat(), "/hooks/fazenda-secret-9f3k", "application/json", {},
         R"({"event":"started","kind":"overheat","title":"Temperatura alta",
             "text":"S19-07 (Galpão 2): temperatura alta desde 14:05, 92 °C nos chips","device":"10.0.0.7:4028",
             "name":"S19-07","group":"Galpão 2","started":"2026-03-01T14:05:09Z","ended":null})"},
        {"json, ended", webhook(WebhookFormat::json, "/h?key=abc"), ended, "/h?key=abc", "application/json", {},
         R"({"event":"ended","kind":"overheat","title":"Temperatura alta",
             "text":"S19-07 (Galpão 2): temperatura alta desde 14:05, 92 °C nos chips","device":"10.0.0.7:4028",
             "name":"S19-07","group":"Galpão 2","started":"2026-03-01T14:05:09Z","ended":"2026-03-01T14:35:09Z"})"},
        {"json, summary", webhook(WebhookFormat::json), summary, "/hooks/fazenda-secret-9f3k", "application/json", {},
         R"({"event":"summary","kind":"","title":"Resumo do dia","text":"Média 1,2 PH/s; 118 online, 2 offline",
             "device":"","name":"","group":"","started":null,"ended":null})"},
        // A title beyond ASCII travels as an RFC 2047 word.
        {"ntfy", webhook(WebhookFormat::ntfy, "/alertas"), poolDead, "/alertas", "text/plain; charset=utf-8",
         {{"Title", "=?UTF-8?B?UG9vbCBzZW0gY29uZXjDo28=?="}, {"Priority", "4"}},
         "S19-07 (Galpão 2): temperatura alta desde 14:05, 92 °C nos chips"},
        {"ntfy, priority kept within 1 to 5", webhook(WebhookFormat::ntfy, "/alertas"), summary, "/alertas",
         "text/plain; charset=utf-8", {{"Title", "Resumo do dia"}, {"Priority", "5"}},
         "Média 1,2 PH/s; 118 online, 2 offline"},
        {"discord", webhook(WebhookFormat::discord, "/api/webhooks/1/tok"), overheat(), "/api/webhooks/1/tok",
         "application/json", {},
         R"({"content":"S19-07 (Galpão 2): temperatura alta desde 14:05, 92 °C nos chips"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The receiver keeps its requests from one case to the next, so each case waits for one
        // more than there were before.
        const std::size_t before = receiver_.requests().size();
        const SendOutcome outcome = send(c.channel, c.message, 5s);
        ASSERT_FALSE(outcome.error.failed()) << outcome.error.text();
        // Waiting first makes sure that back() has a request to return, and that it is this
        // case's.
        ASSERT_TRUE(receiver_.waitFor(before + 1, 5s));
        const auto got = receiver_.requests().back();
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.target, c.target);
        EXPECT_EQ(got.header("Content-Type"), c.contentType);
        for (const auto& [name, value] : c.headers) EXPECT_EQ(got.header(name), value) << name;
        if (c.contentType == "application/json") {
            // Comparing parsed values leaves the order of members, the spacing and the escaping
            // free, while a missing or additional member still fails.
            EXPECT_EQ(json::parse(got.body), json::parse(c.body));
        } else {
            EXPECT_EQ(got.body, c.body);
        }
    }
}

TEST_F(Senders, ClipMessagesToWhatTheServiceTakes) {
    Message m = overheat();
    std::string text;
    // Each é takes two bytes in UTF-8, so the text has 2500 characters but 5000 bytes. A limit
    // counted in bytes would cut it too early.
    for (int i = 0; i < 2500; ++i) text += "é";
    m.text = text;
    struct Case {
        Channel channel;
        const char* member;
        // The length expected on arrival, counting the ellipsis: for Discord 1999 letters and one
        // "…" make 2000.
        std::size_t characters;
    };
    const Case cases[] = {
        {webhook(WebhookFormat::discord), "content", 2000},
        {telegram(), "text", 2500},  // within Telegram's 4096
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        const std::size_t before = receiver_.requests().size();
        ASSERT_FALSE(send(c.channel, m, 5s).error.failed());
        ASSERT_TRUE(receiver_.waitFor(before + 1, 5s));
        const std::string sent = json::parse(receiver_.requests().back().body)[c.member];
        std::size_t characters = 0;
        // Counts code points by skipping continuation bytes, whose top two bits are 10. For é (C3
        // A9) the first byte counts and the second does not.
        for (const char ch : sent) characters += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
        EXPECT_EQ(characters, c.characters);
        if (c.characters < 2500) {
            // A whole letter before the ellipsis shows that the cut fell between characters and
            // not inside one.
            EXPECT_TRUE(sent.ends_with("é…"));
        }
    }
}

TEST_F(Senders, TellFailuresThatTryingAgainCannotMendFromTheRest) {
    struct Case {
        std::string name;
        // Chooses the channel for the case: Telegram when true, otherwise a JSON web hook.
        bool telegram;
        Answer answer;
        bool failed;
        bool permanent;
        std::string text;  // after the shown URL and ": "
    };
    // Waiting may help with 408, 429 and the 5xx answers, so these are not permanent; the other
    // refusals are. Telegram can also refuse inside a 200, where error_code 403 in the body
    // decides. The reason in brackets comes from the body's description, message or error, or from
    // the first line of plain text: "forbidden\nmore" gives "forbidden". The HTML page of the 502
    // is not quoted.
    const Case cases[] = {
        {"ok", true, {.status = 200, .body = R"({"ok":true,"result":{}})"}, false, false, ""},
        {"no content", false, {.status = 204, .body = ""}, false, false, ""},
        {"unknown token", true,
         {.status = 401, .body = R"({"ok":false,"error_code":401,"description":"Unauthorized"})"}, true, true,
         "Telegram recusou o token do bot (Unauthorized)"},
        {"unknown chat", true,
         {.status = 400, .body = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"},
         true, true, "Telegram recusou a mensagem (Bad Request: chat not found)"},
        {"flood", true,
         {.status = 429,
          .body = R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 5"})"},
         true, false, "Telegram pediu para esperar (Too Many Requests: retry after 5)"},
        {"bot api down", true, {.status = 502, .body = "<html>Bad Gateway</html>", .contentType = "text/html"},
         true, false, "Telegram respondeu 502"},
        {"refused in the body alone", true, {.status = 200, .body = R"({"ok":false,"error_code":403})"}, true, true,
         "Telegram recusou a mensagem"},
        {"hook gone", false, {.status = 404, .body = R"({"message":"Unknown Webhook","code":10015})"}, true, true,
         "o servidor respondeu 404 (Unknown Webhook)"},
        {"forbidden", false, {.status = 403, .body = "forbidden\nmore"}, true, true,
         "o servidor respondeu 403 (forbidden)"},
        {"moved", false, {.status = 301, .body = ""}, true, true,
         "o servidor respondeu 301 (redirecionamento não seguido)"},
        {"request time-out", false, {.status = 408, .body = ""}, true, false, "o servidor respondeu 408"},
        {"rate limited", false, {.status = 429, .body = R"({"error":"limit reached"})"}, true, false,
         "o servidor respondeu 429 (limit reached)"},
        {"server error", false, {.status = 500, .body = ""}, true, false, "o servidor respondeu 500"},
        {"unavailable", false, {.status = 503, .body = ""}, true, false, "o servidor respondeu 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receiver_.setAnswer(c.answer);
        const Channel channel = c.telegram ? telegram() : webhook(WebhookFormat::json);
        const SendOutcome outcome = send(channel, overheat(), 5s);
        EXPECT_EQ(outcome.error.failed(), c.failed) << outcome.error.text();
        // A successful send has no error text to compare.
        if (!c.failed) continue;
        EXPECT_EQ(outcome.permanent, c.permanent);
        // What remains visible of the secrets: ew11 of the token and 9f3k of the hook's path.
        const std::string shown = c.telegram ? receiver_.url() + "/bot…ew11/sendMessage" : receiver_.url() + "/…9f3k";
        EXPECT_EQ(outcome.error.text(), shown + ": " + c.text);
    }
}

TEST_F(Senders, RetryWhatTheNetworkMayMendAndNotABadAddressOrToken) {
    // A port nothing listens on: taken from the system, then given back.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // Zeroed, so the port is 0 and bind lets the system pick a free one.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Reads back the port that the system picked. The socket never listens, so after it is closed
    // a connection to that port is refused.
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    // The port is stored in network byte order and has to be converted before it is printed.
    const std::string closed = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ::close(probe);
    // The certificate names the right address, but its authority is not in the file that
    // SSL_CERT_FILE points to. The issuer is therefore the only thing wrong with it.
    TestAuthority stranger("Some Other CA");
    TestReceiver untrusted(stranger.issue({"localhost"}, {"127.0.0.1"}));

    struct Case {
        std::string name;
        Channel channel;
        bool permanent;
        std::string text;
    };
    Channel refused = webhook(WebhookFormat::ntfy);
    refused.url = closed + "/alertas-fazenda-9f3k";
    Channel badCertificate = webhook(WebhookFormat::discord);
    badCertificate.url = untrusted.url() + "/api/webhooks/1/discord-secret-tok3n";
    Channel notAUrl = webhook(WebhookFormat::json);
    // With no scheme there is no host to show, so the expected text has just the ellipsis and the
    // last four characters.
    notAUrl.url = "hooks.example.com/secret-path-9f3k";
    Channel emptyToken = telegram();
    emptyToken.botToken.clear();
    Channel badToken = telegram();
    // The token becomes part of the request's path, where slashes and dots would change which path
    // is asked for. The expected error quotes no part of it.
    badToken.botToken = "123456:abc/../../x";
    Channel noChat = telegram();
    noChat.chatId.clear();
    const Case cases[] = {
        {"refused", refused, false, closed + "/…9f3k: conexão recusada"},
        {"certificate", badCertificate, false,
         untrusted.url() + "/…ok3n: certificado recusado: emitido por uma autoridade desconhecida"},
        {"not a url", notAUrl, true, "…9f3k: endereço inválido: falta http:// ou https://"},
        {"no token", emptyToken, true, "Telegram: falta o token do bot"},
        {"token that is no token", badToken, true, "Telegram: token do bot inválido"},
        {"no chat", noChat, true, "Telegram: falta o chat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SendOutcome outcome = send(c.channel, overheat(), 5s);
        ASSERT_TRUE(outcome.error.failed());
        EXPECT_EQ(outcome.permanent, c.permanent);
        EXPECT_EQ(outcome.error.text(), c.text);
    }
    // The Telegram channels here point at this receiver, so an empty list shows that the missing
    // token, the malformed token and the missing chat were caught before anything was sent.
    EXPECT_TRUE(receiver_.requests().empty());
}

TEST_F(Senders, NeverPutTheTokenOrTheHooksSecretInAnErrorText) {
    // Servers that repeat what they were sent, and failures before any answer.
    const std::string hookPath = "/services/T0001/B0002/XXXXsecretYYYYzzzz";
    // Its URL is read while it runs and used after it has stopped, which gives an address that
    // fails before any answer arrives.
    auto stopped = std::make_unique<TestReceiver>(ca_.issue({"localhost"}, {"127.0.0.1"}));
    const std::string stoppedUrl = stopped->url();
    stopped->stop();
    stopped.reset();

    struct Case {
        std::string name;
        Channel channel;
        Answer answer;
        std::string apiBase;  // CORVANE_TELEGRAM_API; "" leaves it at the receiver
    };
    // The servers repeat secrets whole and in part: the full token, only the half after the colon,
    // the full hook path, only its last segment. Replacing just the complete token or path would
    // leave the partial ones readable.
    const Case cases[] = {
        {"telegram repeats the token", telegram(),
         {.status = 401,
          .body = std::string(R"({"ok":false,"error_code":401,"description":"Unauthorized: )") + kToken + "\"}"},
         ""},
        {"telegram repeats the token's secret half", telegram(),
         {.status = 400, .body = R"({"ok":false,"error_code":400,"description":"bad ABC-DEF1234ghIkl-zyx57W2v1u123ew11"})"},
         ""},
        {"telegram cannot be reached", telegram(), {}, stoppedUrl},
        {"hook repeats its path", webhook(WebhookFormat::json, hookPath),
         {.status = 404, .body = "no hook at " + hookPath},
         ""},
        {"hook repeats a piece of it", webhook(WebhookFormat::discord, hookPath),
         {.status = 400, .body = R"({"message":"XXXXsecretYYYYzzzz is not valid"})"},
         ""},
        {"hook cannot be reached", [&] {
             Channel c = webhook(WebhookFormat::ntfy);
             // The query carries a credential as well, so it must be hidden along with the path.
             c.url = stoppedUrl + hookPath + "?auth=QWxhZGRpbjpvcGVu";
             return c;
         }(), {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receiver_.setAnswer(c.answer);
        // Set again for each case, since the address of the stopped receiver would otherwise stay
        // in force for the cases after it.
        env_.set("CORVANE_TELEGRAM_API", c.apiBase.empty() ? receiver_.url() : c.apiBase);
        const SendOutcome outcome = send(c.channel, overheat(), 5s);
        ASSERT_TRUE(outcome.error.failed());
        const std::string& text = outcome.error.text();
        // Fragments are searched for and not just whole secrets, so a text that leaks only a part
        // fails too.
        for (const std::string& secret : {std::string(kToken), std::string("ABC-DEF1234ghIkl"), std::string("XXXXsecret"),
                                         std::string("T0001/B0002"), std::string("QWxhZGRpbjpvcGVu")}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
        // The ellipsis proves that something was shown in shortened form, and that the text did
        // not pass merely by being empty.
        EXPECT_NE(text.find("…"), std::string::npos) << text;
        // An error can wrap others, and a secret in an inner one could still reach a log, so the
        // whole chain is walked.
        for (const Error* e = outcome.error.cause(); e != nullptr; e = e->cause()) {
            EXPECT_EQ(e->text().find("XXXXsecret"), std::string::npos) << e->text();
            EXPECT_EQ(e->text().find("ghIkl"), std::string::npos) << e->text();
        }
    }
}

TEST_F(Senders, ResolveNamesThroughTheResolverTheyAreGiven) {
    TempDir hosts;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the resolver starts.
    std::ofstream(hosts / "hosts") << "127.0.0.1 hook.test\n";
    // Set before the resolver starts. With hostsFileOnly the answer has to come from this file, so
    // the test needs no name server.
    env_.set("CARES_HOSTS", hosts / "hosts");
    auto resolver = poll::Resolver::start({.hostsFileOnly = true});
    ASSERT_TRUE(resolver);
    // This certificate names hook.test alone, so the connection must be checked against the name
    // and not against the address it resolved to.
    TestReceiver named(ca_.issue({"hook.test"}));
    Channel channel = webhook(WebhookFormat::discord);
    channel.url = "https://hook.test:" + std::to_string(named.port()) + "/h";
    const Sender sender = senderUsing(**resolver);
    const SendOutcome outcome = sender(channel, overheat(), 5s);
    ASSERT_FALSE(outcome.error.failed()) << outcome.error.text();
    ASSERT_TRUE(named.waitFor(1, 5s));
    // The name reaches the server in the TLS handshake, although the connection itself goes to
    // 127.0.0.1.
    EXPECT_EQ(named.requests()[0].serverName, "hook.test");
    // The Host header includes the port because it is not the default one for HTTPS.
    EXPECT_EQ(named.requests()[0].header("Host"), "hook.test:" + std::to_string(named.port()));
}

}  // namespace
}  // namespace corvane::monitor::notify
