#pragma once
// A private D-Bus session bus for one test: its own dbus-daemon on a socket in a fresh folder, with no
// service activation (nothing starts behind the test's back). Servers that belong on the bus (gnome-keyring,
// python3-dbusmock ...) are attached to it and end with it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/servers/child_process.hpp"

namespace velmor::testing {

class SessionBus {
  public:
    // Starts the daemon and waits until it accepts connections; throws std::runtime_error when it cannot.
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The address to put in DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const noexcept { return address_; }
    // A private folder that lives as long as the bus, for the attached servers' homes and runtime files.
    const std::filesystem::path& folder() const noexcept { return folder_; }

    // Starts a program on this bus (the test's environment with DBUS_SESSION_BUS_ADDRESS set, plus
    // `environment`, as for ChildProcess::spawn); it is ended before the bus. The caller may end it earlier.
    ChildProcess& attach(const std::vector<std::string>& arguments, std::vector<std::string> environment = {},
                         const std::optional<std::filesystem::path>& input = {},
                         const std::optional<std::filesystem::path>& output = {});

    // Waits until `name` has an owner on the bus; false when `timeout` passes first.
    bool waitForName(const std::string& name,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  private:
    std::filesystem::path folder_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
    std::vector<std::unique_ptr<ChildProcess>> attached_;
};

// gnome-keyring-daemon's Secret Service on a session bus, with a fresh home and its login keyring made and
// unlocked with `password`.
class GnomeKeyring {
  public:
    explicit GnomeKeyring(SessionBus& bus, const std::string& password = "velmor-test");
    ~GnomeKeyring();
    GnomeKeyring(const GnomeKeyring&) = delete;
    GnomeKeyring& operator=(const GnomeKeyring&) = delete;

    pid_t pid() const noexcept { return process_->pid(); }
    // Ends the daemon now (the bus stays).
    void stop() { process_->stop(); }

  private:
    ChildProcess* process_;
};

}  // namespace velmor::testing
