// A private session bus for a test: dbus-daemon on a unix socket in a
// temporary folder, with no service activation (a call to a name that no
// test service owns fails at once), killed when the object goes away.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvane::testing {

class PrivateBus {
public:
    // `folder` holds the configuration and the socket; `auth` is the one
    // authentication mechanism the bus accepts.
    explicit PrivateBus(const std::string& folder, const std::string& auth = "EXTERNAL");
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // "unix:path=<folder>/bus"; empty when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace corvane::testing
