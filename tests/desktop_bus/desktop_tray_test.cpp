// The tray item as a panel sees it: registration with the watcher (also one
// that appears or restarts later), its properties, signals and menu.
#include <gtest/gtest.h>

#include <thread>

#include "desktop_fixture.h"
#include "menu_calls.h"
#include "monitor/desktop/tray_icons.h"

namespace corvane::testing {
namespace {

using monitor::desktop::DesktopOptions;
using monitor::desktop::TrayView;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The tray has to be asked for: with default options no item is published, as the last test here
// checks.
DesktopOptions withTray() {
    DesktopOptions options;
    options.tray = true;
    return options;
}

class DesktopTrayTest : public DesktopBusTest {
protected:
    // The bus must be up before any watcher, panel or module connects, so it starts before the
    // test body.
    DesktopTrayTest() { startBus(); }

    json itemProperty(BusClient& client, const char* name) {
        // Asks over the bus on each call, so a test sees what a panel would see at that moment and
        // can poll for a change.
        return client.property(itemService(), kItemPath, kItemInterface, name);
    }

    // A call answered by the module's thread after everything sent before it.
    void barrier(BusClient& client) { (void)client.property(itemService(), "/MenuBar", kMenuInterface, "Version"); }
};

TEST_F(DesktopTrayTest, RegistersWithTheWatcherAndShowsTheLogoAndTotals) {
    TestWatcher watcher(address());
    auto desktop = startDesktop(withTray());
    ASSERT_TRUE(desktop);
    // Registration goes through the watcher and finishes on the module's thread, so it has to be
    // waited for.
    ASSERT_TRUE(eventually([&] { return desktop->trayShown(); }));
    const auto registrations = watcher.registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].service, itemService());

    desktop->setTray({.tooltipTitle = "Corvane Monitor",
                      .tooltipText = "8 de 9 mineradoras online · 812 TH/s",
                      .attention = false});
    BusClient panel(address());
    // setTray takes effect on the module's thread, so the tooltip is polled until the new text is
    // there; the GetAll below then sees the same state. In ToolTip, element 2 is the title and 3
    // the text.
    ASSERT_TRUE(eventually([&] { return itemProperty(panel, "ToolTip")[3] == "8 de 9 mineradoras online · 812 TH/s"; }));

    // GetAll answers with a single dictionary argument, hence the [0].
    const json all = panel.call(itemService(), kItemPath, "org.freedesktop.DBus.Properties", "GetAll",
                                [](DBusMessage* m) { appendText(m, kItemInterface); })[0];
    EXPECT_EQ(all["Id"], "corvane-monitor");
    EXPECT_EQ(all["Title"], "Corvane Monitor");
    EXPECT_EQ(all["Category"], "SystemServices");
    EXPECT_EQ(all["Status"], "Active");
    EXPECT_EQ(all["ItemIsMenu"], false);
    EXPECT_EQ(all["Menu"], "/MenuBar");
    EXPECT_EQ(all["ToolTip"][2], "Corvane Monitor");

    std::vector<int> sizes;
    for (const json& pixmap : all["IconPixmap"]) {
        const int width = pixmap[0], height = pixmap[1];
        SCOPED_TRACE(width);
        EXPECT_EQ(width, height);
        ASSERT_EQ(pixmap[2].size(), std::size_t(width) * height * 4);
        // ARGB: the logo's tile is opaque in the middle, clear in the corner.
        const std::size_t middle = (std::size_t(height / 2) * width + width / 2) * 4;
        // Alpha comes first here, unlike in a notification's image. For the 22-pixel icon the
        // middle pixel starts at byte (11 * 22 + 11) * 4 = 1012, and that byte is its alpha.
        EXPECT_EQ(pixmap[2][middle], 255);
        EXPECT_EQ(pixmap[2][0], 0);
        sizes.push_back(width);
    }
    // The order counts too: the pixmaps are expected from smallest to largest.
    EXPECT_EQ(sizes, (std::vector<int>{22, 24, 32, 48, 64}));
    EXPECT_EQ(all["AttentionIconPixmap"].size(), all["IconPixmap"].size());
    EXPECT_NE(all["AttentionIconPixmap"], all["IconPixmap"]);
}

TEST_F(DesktopTrayTest, AlertsTurnTheItemToNeedsAttentionWithSignals) {
    TestWatcher watcher(address());
    auto desktop = startDesktop(withTray());
    ASSERT_TRUE(desktop);
    BusClient panel(address());
    // The bus passes broadcast signals only to connections that asked for them, so the match must
    // be in place before the first setTray.
    panel.addMatch("type='signal',interface='org.kde.StatusNotifierItem'");
    // Kept from before the alert, to check later that the plain icon comes back unchanged.
    const json normal = itemProperty(panel, "IconPixmap");

    desktop->setTray({.tooltipText = "1 de 1 mineradora online", .attention = true});
    // Waiting for the signal also orders the test: the properties read after it must already show
    // the new state.
    auto status = panel.waitForSignal("NewStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, json::array({"NeedsAttention"}));
    EXPECT_EQ(itemProperty(panel, "Status"), "NeedsAttention");
    // The warning pixmap stands in for the icon too, for panels that ignore
    // the attention icon.
    EXPECT_EQ(itemProperty(panel, "IconPixmap"), itemProperty(panel, "AttentionIconPixmap"));

    // Same text as before, so attention is the only thing that changes and NewStatus has to come
    // from it.
    desktop->setTray({.tooltipText = "1 de 1 mineradora online", .attention = false});
    status = panel.waitForSignal("NewStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, json::array({"Active"}));
    EXPECT_EQ(itemProperty(panel, "IconPixmap"), normal);

    // Now only the text changes, which must be announced by NewToolTip.
    desktop->setTray({.tooltipText = "0 de 1 mineradora online", .attention = false});
    EXPECT_TRUE(panel.waitForSignal("NewToolTip"));
    EXPECT_EQ(itemProperty(panel, "ToolTip")[3], "0 de 1 mineradora online");
}

TEST_F(DesktopTrayTest, MenuLayoutOffersOpenAndQuit) {
    TestWatcher watcher(address());
    auto desktop = startDesktop(withTray());
    ASSERT_TRUE(desktop);
    BusClient panel(address());

    // There is no wait for trayShown here: the menu must answer as soon as startDesktop has
    // returned.
    const json layout = panel.call(itemService(), "/MenuBar", kMenuInterface, "GetLayout", wholeLayout);
    ASSERT_EQ(layout.size(), 2u) << layout.dump();
    // The reply is a revision number and then the root node. Each node is (id, properties,
    // children), so root[2][0][1] holds the properties of the first entry.
    const json& root = layout[1];
    EXPECT_EQ(root[0], 0);
    EXPECT_EQ(root[1]["children-display"], "submenu");
    ASSERT_EQ(root[2].size(), 3u);
    EXPECT_EQ(root[2][0][1]["label"], "Abrir painel");
    EXPECT_EQ(root[2][1][1]["type"], "separator");
    EXPECT_EQ(root[2][2][1]["label"], "Sair");

    EXPECT_EQ(panel.property(itemService(), "/MenuBar", kMenuInterface, "Version"), 3);
    EXPECT_EQ(panel.property(itemService(), "/MenuBar", kMenuInterface, "Status"), "normal");
    EXPECT_EQ(panel.property(itemService(), "/MenuBar", kMenuInterface, "TextDirection"), "ltr");
}

TEST_F(DesktopTrayTest, ClicksReachTheAgent) {
    TestWatcher watcher(address());
    auto desktop = startDesktop(withTray());
    ASSERT_TRUE(desktop);
    BusClient panel(address());

    struct Case {
        const char* name;
        const char* path;
        const char* interface;
        const char* member;
        std::function<void(DBusMessage*)> args;
        // Ids passed to openDashboard. {""} means opened once with no particular device, {} means
        // not opened at all.
        std::vector<std::string> opened;
        int quits;
        // Whether the call itself must fail. An unknown entry fails alone, but not in a group that
        // also has a known one.
        bool error;
    };
    // Entry 1 is "Abrir painel" and entry 3 is "Sair"; 42 does not exist. Only "clicked" may act,
    // so the hovering rows guard against quitting by merely passing over the entry.
    const Case cases[] = {
        {"Sair", "/MenuBar", kMenuInterface, "Event", menuEvent(3, "clicked"), {}, 1, false},
        {"Abrir painel", "/MenuBar", kMenuInterface, "Event", menuEvent(1, "clicked"), {""}, 0, false},
        {"hovering Sair", "/MenuBar", kMenuInterface, "Event", menuEvent(3, "hovered"), {}, 0, false},
        {"unknown entry", "/MenuBar", kMenuInterface, "Event", menuEvent(42, "clicked"), {}, 0, true},
        {"Abrir painel in a group beside an unknown entry", "/MenuBar", kMenuInterface, "EventGroup",
         menuEventGroup({{42, "clicked"}, {1, "clicked"}}), {""}, 0, false},
        {"Sair in a group, hovered then clicked", "/MenuBar", kMenuInterface, "EventGroup",
         menuEventGroup({{3, "hovered"}, {3, "clicked"}}), {}, 1, false},
        {"menu about to open", "/MenuBar", kMenuInterface, "AboutToShow", [](DBusMessage* m) { appendInt(m, 0); },
         {}, 0, false},
        {"icon clicked", kItemPath, kItemInterface, "Activate",
         [](DBusMessage* m) { appendInt(m, 10), appendInt(m, 20); }, {""}, 0, false},
        {"middle click", kItemPath, kItemInterface, "SecondaryActivate",
         [](DBusMessage* m) { appendInt(m, 10), appendInt(m, 20); }, {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder is shared by all rows, so earlier clicks must be forgotten before each
        // call.
        agent_.clear();
        const json reply = panel.call(itemService(), c.path, c.interface, c.member, c.args);
        EXPECT_EQ(reply.is_object() && reply.contains("error"), c.error) << reply.dump();
        // The reply alone does not prove that the callback has run. A second call answered by the
        // same thread does, so rows that expect nothing need no sleep.
        barrier(panel);
        EXPECT_EQ(agent_.opened(), c.opened);
        EXPECT_EQ(agent_.quits(), c.quits);
    }
}

TEST_F(DesktopTrayTest, RegistersWhenAWatcherAppearsAndAgainAfterItRestarts) {
    auto desktop = startDesktop(withTray());
    ASSERT_TRUE(desktop);
    BusClient panel(address());
    // Once this is answered the module's thread is known to be serving calls, so the pause below
    // is not spent on its start.
    barrier(panel);
    std::this_thread::sleep_for(100ms);  // room for a wrong registration
    EXPECT_FALSE(desktop->trayShown());

    // Held by pointer so that the test can destroy it midway, as when a panel exits.
    auto first = std::make_unique<TestWatcher>(address());
    ASSERT_TRUE(eventually([&] { return desktop->trayShown(); }));
    EXPECT_EQ(first->registrations().size(), 1u);

    first.reset();  // the panel restarts
    // The item must be seen as hidden before the second watcher starts; otherwise the next wait
    // could succeed on the old registration.
    ASSERT_TRUE(eventually([&] { return !desktop->trayShown(); }));

    TestWatcher second(address());
    ASSERT_TRUE(eventually([&] { return desktop->trayShown(); }));
    // Each watcher keeps its own list, so this one entry can only come from a new registration.
    ASSERT_EQ(second.registrations().size(), 1u);
    EXPECT_EQ(second.registrations()[0].service, itemService());
}

TEST_F(DesktopTrayTest, WithoutTrayNoItemIsPublished) {
    TestWatcher watcher(address());
    auto desktop = startDesktop();
    ASSERT_TRUE(desktop);
    BusClient panel(address());
    std::this_thread::sleep_for(100ms);
    // Asks the bus itself whether the item's name is taken, which gives a plain false instead of
    // an error from calling a missing service.
    const json owned = panel.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", [](DBusMessage* m) {
                                      const std::string name = itemService();
                                      appendText(m, name.c_str());
                                  });
    EXPECT_EQ(owned, json::array({false}));
    EXPECT_TRUE(watcher.registrations().empty());
    EXPECT_FALSE(desktop->trayShown());
}

}  // namespace
}  // namespace corvane::testing
