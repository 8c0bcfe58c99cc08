#pragma once
// Where owner notifications go: the desktop's notification server (org.freedesktop.Notifications on the
// session bus), or a stand-in. Ids are the server's; a notice replaces an earlier one by its id.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "apps/host/system/dbus/dbus_connection.hpp"

namespace velmor::hostpairing {

struct DesktopNotice {
    std::string title;
    std::string body;  // plain text; servers that read markup get it escaped
    std::vector<std::pair<std::string, std::string>> actions;  // action key and its label ("default": a click)
    std::uint32_t replaces = 0;                                 // the id of a notice to replace, 0 for none
    friend bool operator==(const DesktopNotice&, const DesktopNotice&) = default;
};

struct NotificationEvent {
    enum class Kind : std::uint8_t { actionInvoked, closed };
    Kind kind = Kind::closed;
    std::uint32_t id = 0;
    std::string action;  // actionInvoked only
};

class NotificationServer {
  public:
    virtual ~NotificationServer() = default;
    // Shows the notice; its id, or none when no server took it.
    virtual asio::awaitable<std::optional<std::uint32_t>> notify(DesktopNotice notice) = 0;
    virtual asio::awaitable<void> close(std::uint32_t id) = 0;
    // What the server says it can do ("body-markup", "actions", "sound" ...); empty without a server.
    virtual asio::awaitable<std::vector<std::string>> capabilities() = 0;
    // Called for every action and closing the server reports, on a thread of the server's choosing.
    virtual void setEvents(std::function<void(NotificationEvent)> onEvent) = 0;
};

// The desktop's notification server over the session bus, as app "Velmor" with the icon "velmor-host", the
// desktop entry of that name and a sound hint.
class FreedesktopNotifications final : public NotificationServer {
  public:
    explicit FreedesktopNotifications(std::shared_ptr<hostsystem::DBusConnection> sessionBus);

    asio::awaitable<std::optional<std::uint32_t>> notify(DesktopNotice notice) override;
    asio::awaitable<void> close(std::uint32_t id) override;
    asio::awaitable<std::vector<std::string>> capabilities() override;
    void setEvents(std::function<void(NotificationEvent)> onEvent) override;

    // The text with &, < and > escaped (what a server reading body markup shows as the text itself).
    static std::string escapedMarkup(const std::string& text);

  private:
    std::shared_ptr<hostsystem::DBusConnection> bus_;
    std::optional<std::vector<std::string>> capabilities_;
    std::shared_ptr<void> actions_;
    std::shared_ptr<void> closings_;
};

// For a host without a desktop: plain notices are printed on standard output; nothing can be answered.
class TerminalNotices final : public NotificationServer {
  public:
    asio::awaitable<std::optional<std::uint32_t>> notify(DesktopNotice notice) override;
    asio::awaitable<void> close(std::uint32_t) override { co_return; }
    asio::awaitable<std::vector<std::string>> capabilities() override { co_return std::vector<std::string>{}; }
    void setEvents(std::function<void(NotificationEvent)>) override {}

  private:
    std::uint32_t next_ = 1;
};

// Keeps what it is shown, for tests.
class InMemoryNotifications final : public NotificationServer {
  public:
    struct Shown {
        std::uint32_t id;
        DesktopNotice notice;
    };

    asio::awaitable<std::optional<std::uint32_t>> notify(DesktopNotice notice) override;
    asio::awaitable<void> close(std::uint32_t id) override;
    asio::awaitable<std::vector<std::string>> capabilities() override { co_return std::vector<std::string>{"actions"}; }
    void setEvents(std::function<void(NotificationEvent)> onEvent) override;

    // Every notice shown, in order, and those still open.
    std::vector<Shown> shown() const;
    std::map<std::uint32_t, DesktopNotice> open() const;
    // The owner clicks an action (or the body: "default") / dismisses a notice.
    void invoke(std::uint32_t id, const std::string& action);
    void dismiss(std::uint32_t id);

  private:
    mutable std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::vector<Shown> shown_;
    std::map<std::uint32_t, DesktopNotice> open_;
    std::function<void(NotificationEvent)> onEvent_;
};

}  // namespace velmor::hostpairing
