#pragma once
// The desktop's clipboard on GNOME on Wayland, through a remote-desktop session of the compositor's that
// serves only the clipboard (a Wayland client reads the clipboard only while it has the focus; the
// session reads and writes it at any time). Changes of the desktop's clipboard arrive as signals and move the
// change count on; our own offers move it on when they are made. Text is read through a descriptor the
// compositor writes into without blocking (so it is polled), and served the same way when a program pastes
// what we offered. A concealed offer carries the password-manager hint as one more type.
//
// Blocking: every call waits for the bus (bounded); callers run them off the strands. Signals are handled on a
// thread of the pasteboard's own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/host/input/clipboard_bridge.hpp"
#include "apps/host/system/dbus/mutter_session_bus.hpp"
#include "kit/support/log.hpp"
#include "kit/support/owned_thread.hpp"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace velmor::hostinput {

class MutterPasteboard : public HostPasteboard, public std::enable_shared_from_this<MutterPasteboard> {
  public:
    static constexpr const char* textType = "text/plain;charset=utf-8";
    // The most text read from the desktop: one byte over what may be sent, so that longer text is refused.
    static constexpr std::size_t readLimit = 1'048'577;

    struct Timing {
        // Each bus call, and each transfer of the contents through a descriptor.
        std::chrono::milliseconds call = std::chrono::seconds(5);
        std::chrono::milliseconds transfer = std::chrono::seconds(5);
    };

    // Opens the session with the clipboard on; none when the compositor does not offer it (why is logged).
    static std::shared_ptr<MutterPasteboard> open(Timing timing);
    ~MutterPasteboard() override;

    std::int64_t changeCount() override;
    // Nothing asks the user before reading.
    int accessBehavior() override { return alwaysAllow; }
    std::vector<std::string> typeNames() override;
    std::optional<std::string> text() override;
    std::optional<std::string> data(const std::string& type) override;
    // Replaces our own offer with empty text (the compositor would keep a copy of an offer taken back);
    // another program's contents stay.
    void clear() override;
    void writeText(const std::string& text, bool secret) override;

  private:
    struct Offer {
        std::string text;
        bool secret = false;
    };
    MutterPasteboard(std::shared_ptr<hostsystem::MutterSessionBus> bus, Timing timing);
    bool start();
    // Calls a method of the session on the locked bus; false (logged once) when it fails.
    bool call(sd_bus* bus, const char* member, sd_bus_message** reply, const char* types, ...);
    // Handles what the bus holds now, counting owner changes of our own as none.
    void settleOwnChange(sd_bus* bus);
    std::optional<std::string> read(const std::string& type);
    void run();
    // Signal handlers, on the locked bus.
    void ownerChanged(sd_bus_message* message);
    void transfer(sd_bus_message* message);

    std::shared_ptr<hostsystem::MutterSessionBus> bus_;
    Timing timing_;
    std::string session_;
    sd_bus_slot* ownerSlot_ = nullptr;
    sd_bus_slot* transferSlot_ = nullptr;
    bool ownChange_ = false;  // under the bus lock

    std::mutex mutex_;
    std::int64_t changes_ = 0;
    std::vector<std::string> types_;
    std::optional<Offer> offer_;  // what we put on the clipboard, while it is there

    std::mutex readMutex_;  // one read at a time
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    support::OwnedThread loop_;
    bool toldFailure_ = false;
    support::Logger log_{"com.dalvon.velmor.host", "input"};
};

}  // namespace velmor::hostinput
