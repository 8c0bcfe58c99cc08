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
// unlocked with `password`; or, with LoginKeyring::none, a daemon as it starts without a log-in password
// (auto log-in without PAM): no "login" collection and no default one, only the session's own in memory.
class GnomeKeyring {
  public:
    enum class LoginKeyring { made, none };

    explicit GnomeKeyring(SessionBus& bus, const std::string& password = "velmor-test",
                          LoginKeyring login = LoginKeyring::made);
    ~GnomeKeyring();
    GnomeKeyring(const GnomeKeyring&) = delete;
    GnomeKeyring& operator=(const GnomeKeyring&) = delete;

    pid_t pid() const noexcept { return process_->pid(); }
    // Ends the daemon now (the bus stays).
    void stop() { process_->stop(); }

    // Makes an unlocked collection with this label without a prompt, and makes it the default one when asked;
    // its D-Bus path. Throws std::runtime_error when the daemon refuses.
    std::string makeCollection(const std::string& label, bool asDefault);

  private:
    SessionBus& bus_;
    std::filesystem::path home_;
    ChildProcess* process_;
};

// A Secret Service that keeps nothing new (python3-dbusmock): one empty default collection, "shelf", whose
// every write is refused with org.freedesktop.DBus.Error.AccessDenied.
class RefusingSecretService {
  public:
    explicit RefusingSecretService(SessionBus& bus);
    ~RefusingSecretService();
    RefusingSecretService(const RefusingSecretService&) = delete;
    RefusingSecretService& operator=(const RefusingSecretService&) = delete;

  private:
    ChildProcess* process_;
};

}  // namespace velmor::testing
