// Notifications as a notification server receives them, clicks on them,
// and alert starts going through the policy on the module's thread.
#include <gtest/gtest.h>

#include <thread>

#include "desktop_fixture.h"

namespace corvane::testing {
namespace {

using monitor::desktop::AlertKind;
using monitor::desktop::AlertStart;
using monitor::desktop::DesktopOptions;
using monitor::desktop::Notification;
using monitor::desktop::WallClock;
using nlohmann::json;
using namespace std::chrono_literals;

// Starts the bus in the constructor, because both the notification server and the module need its
// address. The base constructor has already created the runtime folder that holds the socket.
class DesktopNotificationsTest : public DesktopBusTest {
protected:
    DesktopNotificationsTest() { startBus(); }

    // Waits until `server` holds `count` notifications, then a moment more
    // to catch any extra one.
    static std::vector<json> settle(const TestNotificationServer& server, std::size_t count) {
        // A timeout is recorded as a failure but the list is still returned, since ASSERT cannot
        // be used in a function that returns a value. Callers assert the exact size themselves.
        EXPECT_TRUE(eventually([&] { return server.notifications().size() >= count; }));
        std::this_thread::sleep_for(150ms);
        return server.notifications();
    }
};

TEST_F(DesktopNotificationsTest, NotifyCarriesTheAppNameLogoTextsAndDefaultAction) {
    TestNotificationServer server(address(), {"actions", "body"});
    auto desktop = startDesktop();
    ASSERT_TRUE(desktop);
    desktop->notify({"Mineradora offline", "S19 Sala 2 (127.0.5.1:4028) não responde há 5 minutos", "127.0.5.1:4028"});

    const auto shown = settle(server, 1);
    ASSERT_EQ(shown.size(), 1u);
    // The arguments of Notify in order: 0 application name, 1 replaced id, 3 summary, 4 body, 5
    // actions, 6 hints.
    const json& n = shown[0];
    EXPECT_EQ(n[0], "Corvane Monitor");
    EXPECT_EQ(n[1], 0);  // replaces nothing
    EXPECT_EQ(n[3], "Mineradora offline");
    EXPECT_EQ(n[4], "S19 Sala 2 (127.0.5.1:4028) não responde há 5 minutos");
    // Actions are a flat list of key and label pairs. "default" is the key that comes back in
    // ActionInvoked when the notification itself is clicked.
    EXPECT_EQ(n[5], json::array({"default", "Abrir"}));
    EXPECT_EQ(n[6]["desktop-entry"], "corvane-monitor");
    const json& image = n[6]["image-data"];  // (iiibiiay): RGBA rows
    ASSERT_EQ(image.size(), 7u);
    const int width = image[0], height = image[1];
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 64);
    // Bytes per row: 64 pixels of 4 bytes give 256, with no padding. The total size checked below,
    // 64 * 64 * 4 = 16384, relies on the same layout.
    EXPECT_EQ(image[2], width * 4);
    EXPECT_EQ(image[3], true);
    EXPECT_EQ(image[4], 8);
    EXPECT_EQ(image[5], 4);
    ASSERT_EQ(image[6].size(), std::size_t(width) * height * 4);
    // Pixel (32, 32) starts at byte (32 * 64 + 32) * 4 = 8320, and its alpha is the fourth byte,
    // 8323.
    EXPECT_EQ(image[6][(32 * 64 + 32) * 4 + 3], 255);  // alpha last: opaque in the middle
    EXPECT_EQ(image[6][3], 0);                         // clear in the corner
}

TEST_F(DesktopNotificationsTest, BodyIsEscapedOnlyForServersThatReadMarkup) {
    struct Case {
        std::vector<std::string> capabilities;
        const char* body;
    };
    const Case cases[] = {
        {{"actions", "body", "body-markup"}, "Rack A &amp; B &lt;1&gt; (127.0.5.1:4028) não responde"},
        {{"actions", "body"}, "Rack A & B <1> (127.0.5.1:4028) não responde"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Server and module are made anew for each row, as the capabilities belong to the server.
        // The module is declared second and so destroyed first, while its server still exists.
        TestNotificationServer server(address(), c.capabilities);
        auto desktop = startDesktop();
        ASSERT_TRUE(desktop);
        desktop->notify({"Mineradora offline", "Rack A & B <1> (127.0.5.1:4028) não responde", "127.0.5.1:4028"});
        const auto shown = settle(server, 1);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0][4], c.body);
    }
}

TEST_F(DesktopNotificationsTest, ClickingANotificationOpensItsDevice) {
    TestNotificationServer server(address(), {"actions", "body"});
    auto desktop = startDesktop();
    ASSERT_TRUE(desktop);
    desktop->notify({"Mineradora offline", "a", "127.0.5.1:4028"});
    // A summary of several devices has no single id, so a click on it is expected to report an
    // empty one.
    desktop->notify({"3 mineradoras ficaram offline", "b", ""});
    // Both notifications must have arrived before the clicks below can refer to them as 1 and 2,
    // in the order they were sent.
    ASSERT_EQ(settle(server, 2).size(), 2u);

    // Neither another action nor a stranger speaking for the server opens
    // anything.
    server.invokeAction(1, "other");
    BusClient stranger(address());
    // Path, interface, member and arguments are the same as in a genuine click on notification 1;
    // only the sending connection differs.
    stranger.emitSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                        [](DBusMessage* m) {
                            dbus_uint32_t id = 1;
                            const char* action = "default";
                            dbus_message_append_args(m, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &action,
                                                     DBUS_TYPE_INVALID);
                        });
    server.invokeAction(1, "default");
    ASSERT_TRUE(eventually([&] { return agent_.opened().size() >= 1; }));
    server.invokeAction(2, "default");
    ASSERT_TRUE(eventually([&] { return agent_.opened().size() >= 2; }));
    // Leaves time for a late, unwanted opening to be recorded. The comparison below is with the
    // whole list, so an extra entry fails it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(agent_.opened(), (std::vector<std::string>{"127.0.5.1:4028", ""}));
}

TEST_F(DesktopNotificationsTest, AMassOutageBecomesOneSummaryAndALoneAlertItsOwn) {
    TestNotificationServer server(address(), {"actions", "body"});
    DesktopOptions options;
    options.policy.gatherGap = 1s;  // the starts are posted at once; room for a slow machine
    auto desktop = startDesktop(options);
    ASSERT_TRUE(desktop);

    const auto now = WallClock::now();
    for (int i = 1; i <= 6; ++i) {
        const std::string id = "127.0.5." + std::to_string(i) + ":4028";
        // The starts are stamped 10 to 60 ms after now and the overheating one 100 ms after, so
        // all seven lie within 90 ms of each other, well inside the 1 s gap.
        desktop->alertStarted({id, "S19 " + std::to_string(i), AlertKind::offline, now + i * 10ms, 5.0});
    }
    // Another kind of alert, so it must not be merged into the offline summary although it falls
    // in the same gap.
    desktop->alertStarted({"127.0.5.9:4028", "S9", AlertKind::overheat, now + 100ms, 96.0});

    const auto shown = settle(server, 2);
    ASSERT_EQ(shown.size(), 2u);
    std::vector<std::pair<std::string, std::string>> texts;
    for (const json& n : shown) texts.emplace_back(n[3], n[4]);
    // The summary names the first three devices and counts the others: 6 - 3 gives "e mais 3". The
    // temperature 96.0 is written with a decimal comma.
    EXPECT_EQ(texts, (std::vector<std::pair<std::string, std::string>>{
                         {"6 mineradoras ficaram offline", "S19 1, S19 2, S19 3 e mais 3"},
                         {"Superaquecimento", "S9 (127.0.5.9:4028) chegou a 96,0 °C"}}));

    // The same devices again within the quarter hour: nothing more.
    desktop->alertStarted({"127.0.5.1:4028", "S19 1", AlertKind::offline, now + 1s, 5.0});
    EXPECT_EQ(settle(server, 2).size(), 2u);
}

TEST_F(DesktopNotificationsTest, TheSettingTurnsNotificationsOff) {
    TestNotificationServer server(address(), {"actions", "body"});
    DesktopOptions options;
    options.notifications = false;
    // Kept shorter than the 300 ms sleep below, so the gap for the alert runs out while
    // notifications are still off.
    options.policy.gatherGap = 100ms;
    auto desktop = startDesktop(options);
    ASSERT_TRUE(desktop);
    desktop->notify({"Mineradora offline", "desligadas", "127.0.5.1:4028"});
    desktop->alertStarted({"127.0.5.2:4028", "", AlertKind::offline, WallClock::now(), 5.0});
    std::this_thread::sleep_for(300ms);

    desktop->setNotificationsEnabled(true);
    desktop->notify({"Mineradora offline", "ligadas", "127.0.5.3:4028"});
    const auto shown = settle(server, 1);
    // Exactly one: what was asked while the setting was off is dropped, not held back until it is
    // turned on.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0][4], "ligadas");
}

TEST_F(DesktopNotificationsTest, WithoutAServerNothingHappensUntilOneAppears) {
    auto desktop = startDesktop();
    ASSERT_TRUE(desktop);
    desktop->notify({"Mineradora offline", "perdida", "127.0.5.1:4028"});
    // Gives the module's thread time to handle the first request while no server exists; otherwise
    // it could still reach the server created next.
    std::this_thread::sleep_for(200ms);

    TestNotificationServer server(address(), {"actions", "body"});
    desktop->notify({"Mineradora offline", "entregue", "127.0.5.1:4028"});
    const auto shown = settle(server, 1);
    // The first text is lost for good, and the module finds the new server without being
    // restarted.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0][4], "entregue");
}

TEST_F(DesktopNotificationsTest, StopDeliversWhatWasAlreadyAsked) {
    TestNotificationServer server(address(), {"actions", "body"});
    auto desktop = startDesktop();
    ASSERT_TRUE(desktop);
    desktop->notify({"Mineradora offline", "última", "127.0.5.1:4028"});
    desktop->stop();
    // Read at once, without settle: by the time stop() returns, the notification must already be
    // with the server.
    const auto shown = server.notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0][4], "última");
}

}  // namespace
}  // namespace corvane::testing
