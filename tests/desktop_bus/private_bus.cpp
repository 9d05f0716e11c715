/*
 * Runs a dbus-daemon of its own on a socket in the given folder and publishes the address once
 * that socket takes connections. A failed start is reported as a test failure and leaves the
 * address empty, and the destructor ends the daemon and reaps it.
 */
#include "private_bus.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/process.h"
#include "eventually.h"
#include "test_env.h"

namespace corvane::testing {
namespace {

// Connects for real, because the socket file appears before the daemon listens on it.
bool accepts(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

PrivateBus::PrivateBus(const std::string& folder, const std::string& auth) {
    const std::string socketPath = folder + "/bus";
    const std::string config = folder + "/bus.conf";
    writeFile(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:path=" + socketPath + "</listen>\n"
              "  <auth>" + auth + "</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n");
    // With --nofork the daemon stays the process started here, so its pid is the one to signal
    // later.
    auto pid = process::start({CORVANE_DBUS_DAEMON, {"--config-file=" + config, "--nofork", "--nopidfile"}});
    if (!pid) {
        ADD_FAILURE() << "dbus-daemon: " << pid.error().text();
        return;
    }
    // Kept before the wait, so the destructor also ends a daemon that did not get as far as
    // listening.
    pid_ = *pid;
    if (!eventually([&] { return accepts(socketPath); })) {
        ADD_FAILURE() << "dbus-daemon does not listen on " << socketPath;
        return;
    }
    address_ = "unix:path=" + socketPath;
}

PrivateBus::~PrivateBus() {
    // kill() with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    (void)process::wait(pid_);
}

}  // namespace corvane::testing
