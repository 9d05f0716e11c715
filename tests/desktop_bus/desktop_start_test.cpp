// Starting the module: which session buses it uses, and a clean failure
// (an error value, no thread left behind) for the ones it must not use.
#include <gtest/gtest.h>

#include "desktop_fixture.h"

namespace corvane::testing {
namespace {

using monitor::desktop::Desktop;
using monitor::desktop::DesktopOptions;

class DesktopStartTest : public DesktopBusTest {};

TEST_F(DesktopStartTest, FailsCleanlyWithoutAUsableBus) {
    struct Case {
        const char* name;
        const char* address;  // DBUS_SESSION_BUS_ADDRESS; nullptr: unset
        const char* error;    // part of the message
    };
    const std::string missing = "unix:path=" + runtimeDir() + "/nobody-listens";
    const Case cases[] = {
        {"no bus at all", nullptr, "nenhum barramento de sessão"},
        {"tcp", "tcp:host=127.0.0.1,port=9", "soquete unix local"},
        {"tcp listener address", "unix:tmpdir=/tmp", "soquete unix local"},
        {"nothing listens", missing.c_str(), "nobody-listens"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.address) {
            env().set("DBUS_SESSION_BUS_ADDRESS", c.address);
        } else {
            env().unset("DBUS_SESSION_BUS_ADDRESS");
        }
        DesktopOptions options;
        options.tray = true;
        auto desktop = Desktop::start(options);
        ASSERT_FALSE(desktop);
        EXPECT_NE(desktop.error().text().find(c.error), std::string::npos) << desktop.error().text();
    }
}

// libdbus would fall back to the cookie mechanism, which a static program
// must not reach: a bus that takes only other mechanisms is refused.
TEST_F(DesktopStartTest, RefusesABusWithoutExternalAuthentication) {
    for (const char* auth : {"DBUS_COOKIE_SHA1", "ANONYMOUS"}) {
        SCOPED_TRACE(auth);
        startBus(auth);
        auto desktop = Desktop::start({});
        ASSERT_FALSE(desktop);
        EXPECT_NE(desktop.error().text().find("EXTERNAL"), std::string::npos) << desktop.error().text();
        EXPECT_FALSE(exists(home() + "/.dbus-keyrings"));
    }
}

TEST_F(DesktopStartTest, FindsTheBusInTheRuntimeFolderWhenTheAddressIsUnset) {
    startBus();
    env().unset("DBUS_SESSION_BUS_ADDRESS");
    TestWatcher watcher(address());
    DesktopOptions options;
    options.tray = true;
    auto desktop = startDesktop(options);
    ASSERT_TRUE(desktop);
    EXPECT_TRUE(eventually([&] { return desktop->trayShown(); }));
    desktop->stop();
    desktop->stop();  // twice is harmless
    EXPECT_FALSE(desktop->trayShown());
}

TEST_F(DesktopStartTest, OutlivesTheBus) {
    startBus();
    TestWatcher watcher(address());
    DesktopOptions options;
    options.tray = true;
    auto desktop = startDesktop(options);
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(eventually([&] { return desktop->trayShown(); }));

    stopBus();  // the watcher stays: only the lost connection can hide the item
    EXPECT_TRUE(eventually([&] { return !desktop->trayShown(); }));
    desktop->setTray({.tooltipText = "0 de 1 mineradora online", .attention = true});
    desktop->notify({"Mineradora offline", "ninguém ouve", "127.0.5.1:4028"});
    desktop->stop();
    EXPECT_FALSE(desktop->trayShown());
}

}  // namespace
}  // namespace corvane::testing
