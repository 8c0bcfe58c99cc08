/*
 * Runs the mock notification server and talks to it over two separate paths. What programs sent to
 * it is read back from its log file, which is parsed afresh on every query. What the owner does is
 * played by asking the mock, over a bus connection of this object's own, to emit the matching
 * signal. The constructor waits for the mock's bus name before it connects, so signals can be sent
 * as soon as the object exists.
 */
#include "tests/servers/notification_daemon.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <systemd/sd-bus.h>

namespace velmor::testing {

NotificationDaemon::NotificationDaemon(SessionBus& bus, std::optional<std::vector<std::string>> capabilities)
    : log_(bus.folder() / "notifications.log") {
    std::vector<std::string> command{"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon",
                                     "-l", log_.string()};
    if (capabilities) {
        std::string joined;
        // {"actions", "body"} becomes "actions body" inside the JSON below. Nothing is escaped, so
        // the names must hold no quotes or backslashes. An empty list still passes the parameter,
        // with an empty string, unlike no list at all.
        for (const auto& c : *capabilities) joined += (joined.empty() ? "" : " ") + c;
        command.push_back("--parameters");
        command.push_back("{\"capabilities\": \"" + joined + "\"}");
    }
    bus.attach(command);
    if (!bus.waitForName("org.freedesktop.Notifications"))
        throw std::runtime_error("the notification mock did not start");
    // Being a bus client makes sd-bus say Hello to the bus daemon, which it requires before other
    // calls. The steps stop at the first failure.
    if (sd_bus_new(&client_) < 0 || sd_bus_set_address(client_, bus.address().c_str()) < 0 ||
        sd_bus_set_bus_client(client_, 1) < 0 || sd_bus_start(client_) < 0) {
        // The destructor does not run when the constructor throws, so the connection is released
        // here; unref accepts null if sd_bus_new failed.
        sd_bus_unref(client_);
        client_ = nullptr;
        throw std::runtime_error("cannot reach the private bus");
    }
}

NotificationDaemon::~NotificationDaemon() {
    if (client_) sd_bus_flush_close_unref(client_);
}

std::vector<std::string> NotificationDaemon::calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
        // Cuts the time off at the first space: "12.5 Notify 3" becomes "Notify 3". A line without
        // a space is kept whole.
        const auto space = line.find(' ');
        lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return lines;
}

std::vector<std::string> NotificationDaemon::callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (auto& line : calls()) {
        if (line.rfind(prefix, 0) == 0) found.push_back(std::move(line));
    }
    return found;
}

bool NotificationDaemon::waitFor(const std::string& prefix, const std::string& part,
                                 std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The log is read before the clock, so even a limit of zero gets one full look.
    for (;;) {
        for (const auto& line : callsStartingWith(prefix)) {
            if (part.empty() || line.find(part) != std::string::npos) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Both signals carry an id and one more value, and `signature` picks which: "us" sends `text` and
// ignores `number`, anything else sends `number` and ignores `text`.
void NotificationDaemon::emit(const char* member, const char* signature, std::uint32_t id, const std::string& text,
                              std::uint32_t number) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r;
    if (std::string(signature) == "us") {
        // The arguments of the emitted signal travel as an array of variants: the count 2, then a
        // type and a value for each. These are C varargs, so the values must match their type
        // letters exactly.
        r = sd_bus_call_method(client_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.DBus.Mock", "EmitSignal", &error, nullptr, "sssav",
                               "org.freedesktop.Notifications", member, signature, 2, "u", id, "s", text.c_str());
    } else {
        r = sd_bus_call_method(client_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.DBus.Mock", "EmitSignal", &error, nullptr, "sssav",
                               "org.freedesktop.Notifications", member, signature, 2, "u", id, "u", number);
    }
    if (r < 0) {
        // Copied before the free below, which releases the message. An error without a message
        // falls back to the signal's name.
        std::string message = error.message ? error.message : member;
        sd_bus_error_free(&error);
        throw std::runtime_error("EmitSignal failed: " + message);
    }
}

void NotificationDaemon::invoke(std::uint32_t id, const std::string& action) {
    emit("ActionInvoked", "us", id, action, 0);
}

void NotificationDaemon::closed(std::uint32_t id, std::uint32_t reason) {
    emit("NotificationClosed", "uu", id, {}, reason);
}

}  // namespace velmor::testing
