#pragma once
// python3-dbusmock's notification server on a private session bus: it answers Notify, GetCapabilities and
// CloseNotification, keeps a log of every call, and lets a test play the owner clicking an action or
// dismissing a notification.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/servers/session_bus.hpp"

struct sd_bus;

namespace velmor::testing {

class NotificationDaemon {
  public:
    // `capabilities` none: the mock's own list (with "body-markup"); else exactly these.
    explicit NotificationDaemon(SessionBus& bus, std::optional<std::vector<std::string>> capabilities = std::nullopt);
    ~NotificationDaemon();
    NotificationDaemon(const NotificationDaemon&) = delete;
    NotificationDaemon& operator=(const NotificationDaemon&) = delete;

    // Every logged call (and signal sent) so far, one line each, without its time: for example
    // `Notify "Velmor" 0 "" "Title" "Body" ["dont-pair", "Don't Pair"] {"sound-name": "..."} -1`.
    std::vector<std::string> calls() const;
    // The lines that begin with `prefix`.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const;
    // Waits until a line beginning with `prefix` contains `part` (empty: any such line); false at the limit.
    bool waitFor(const std::string& prefix, const std::string& part = {},
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The owner clicks the action ("default" for the notification's body) / the server closes it.
    void invoke(std::uint32_t id, const std::string& action);
    void closed(std::uint32_t id, std::uint32_t reason = 2);

  private:
    void emit(const char* member, const char* signature, std::uint32_t id, const std::string& text,
              std::uint32_t number);

    std::filesystem::path log_;
    sd_bus* client_ = nullptr;
};

}  // namespace velmor::testing
