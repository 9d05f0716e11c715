/*
 * Runs a table of D-Bus address strings through parseBusAddress and checks each outcome. A row
 * with a socket must parse to that socket, abstract flag and entry, and a row with a null socket
 * must be refused. One loop handles both kinds, so a new case needs only a new row.
 */
#include "monitor/desktop/bus_address.h"

#include <gtest/gtest.h>

namespace corvane::monitor::desktop {
namespace {

TEST(BusAddress, TakesTheFirstUnixSocketAndRefusesTheRest) {
    struct Case {
        const char* address;
        const char* socket;  // nullptr: refused
        bool abstract;
        // The one entry taken from the list, still escaped: my%20bus stays so here while socket
        // holds "my bus".
        const char* entry;
    };
    const Case cases[] = {
        {"unix:path=/run/user/1000/bus", "/run/user/1000/bus", false, "unix:path=/run/user/1000/bus"},
        {"unix:abstract=/tmp/dbus-XYZ,guid=0123abcd", "/tmp/dbus-XYZ", true, "unix:abstract=/tmp/dbus-XYZ,guid=0123abcd"},
        {"unix:guid=0123abcd,path=/tmp/my%20bus", "/tmp/my bus", false, "unix:guid=0123abcd,path=/tmp/my%20bus"},
        {"tcp:host=127.0.0.1,port=4000;unix:path=/tmp/b", "/tmp/b", false, "unix:path=/tmp/b"},
        {"tcp:host=127.0.0.1,port=4000", nullptr, false, nullptr},
        {"nonce-tcp:host=127.0.0.1,port=4000,noncefile=/tmp/n", nullptr, false, nullptr},
        {"autolaunch:", nullptr, false, nullptr},
        {"unixexec:path=/bin/sh", nullptr, false, nullptr},
        {"unix:tmpdir=/tmp", nullptr, false, nullptr},    // for a server to listen on
        {"unix:runtime=yes", nullptr, false, nullptr},
        {"unix:path=/a,abstract=/b", nullptr, false, nullptr},  // two sockets in one entry
        {"unix:path=/tmp/%zz", nullptr, false, nullptr},        // broken escape
        {"unix:path=", nullptr, false, nullptr},
        {"", nullptr, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto parsed = parseBusAddress(c.address);
        if (!c.socket) {
            ASSERT_FALSE(parsed);
            // The message must quote the refused address, so a user can see which setting was at
            // fault.
            EXPECT_NE(parsed.error().text().find(c.address), std::string::npos);
            // A refused row has no parsed value and a null socket, so the comparisons below must
            // not run.
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().text();
        EXPECT_EQ(parsed->socket, c.socket);
        EXPECT_EQ(parsed->abstract, c.abstract);
        EXPECT_EQ(parsed->address, c.entry);
    }
}

}  // namespace
}  // namespace corvane::monitor::desktop
