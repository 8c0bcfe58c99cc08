/*
 * Shows notices to the owner and reports what becomes of them, through three interchangeable
 * outlets. The desktop one calls the notification server over D-Bus and turns its signals into
 * events; without a bus its calls do nothing and return empty results. The terminal one prints
 * plain notices. The in-memory one records notices and lets its caller play the user through
 * invoke() and dismiss(). In all three, notify() returns the id by which a notice is known
 * afterwards, or nothing when it was not shown.
 */
#include "apps/host/pairing/notification_server.hpp"

#include <algorithm>
#include <cstdio>

#include <systemd/sd-bus.h>

#include "apps/host/system/network/host_addresses.hpp"

namespace velmor::hostpairing {

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kSound = "message-new-instant";
// The icon and the desktop entry the host is installed under; the tray program installs both for its user.
constexpr const char* kAppName = hostsystem::ApplicationEntry::name.data();

// Appends the arguments in the fixed order of the Notify method: application, id to replace, icon,
// title, body, actions, hints, timeout. The first negative result is returned at once, leaving the
// message incomplete.
int appendNotice(sd_bus_message* m, const DesktopNotice& notice, const std::string& body) {
    int r = sd_bus_message_append(m, "susss", "Velmor", notice.replaces, kAppName, notice.title.c_str(),
                                  body.c_str());
    if (r < 0) return r;
    // Opened even when there are no actions, since the signature requires the array. Each action
    // adds two strings, its key and then its label.
    if ((r = sd_bus_message_open_container(m, 'a', "s")) < 0) return r;
    for (const auto& [key, label] : notice.actions) {
        if ((r = sd_bus_message_append(m, "ss", key.c_str(), label.c_str())) < 0) return r;
    }
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    // The 2 is the number of dictionary entries that follow, each given as key, value type and
    // value; it must change when a hint is added or removed.
    if ((r = sd_bus_message_append(m, "a{sv}", 2, "sound-name", "s", kSound, "desktop-entry", "s", kAppName)) < 0)
        return r;
    // A timeout of -1 leaves it to the server how long the notice stays.
    return sd_bus_message_append(m, "i", -1);
}
}  // namespace

FreedesktopNotifications::FreedesktopNotifications(std::shared_ptr<hostsystem::DBusConnection> sessionBus)
    : bus_(std::move(sessionBus)) {}

// Goes through the text once and writes to a separate string, so the ampersand of a replacement is
// not escaped again. Bytes of multi-byte UTF-8 characters pass unchanged.
std::string FreedesktopNotifications::escapedMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Keeps the answer after the first successful call. A D-Bus error yields an empty list that is not
// kept, so the next notice asks again.
asio::awaitable<std::vector<std::string>> FreedesktopNotifications::capabilities() {
    if (capabilities_) co_return *capabilities_;
    if (!bus_) co_return std::vector<std::string>{};
    std::function<std::vector<std::string>(sd_bus_message*)> read = [](sd_bus_message* reply) {
        std::vector<std::string> found;
        if (sd_bus_message_enter_container(reply, 'a', "s") < 0) return found;
        // sd-bus lends a pointer into the message, so each string is copied into the list while
        // the reply is still there.
        const char* item = nullptr;
        while (sd_bus_message_read(reply, "s", &item) > 0) found.emplace_back(item ? item : "");
        return found;
    };
    // Arguments of a co_await are named objects: GCC 12 mishandles class temporaries there.
    hostsystem::DBusCall call{kService, kPath, kInterface, "GetCapabilities", {}};
    try {
        capabilities_ = co_await bus_->call<std::vector<std::string>>(std::move(call), std::move(read));
    } catch (const hostsystem::DBusError&) {
        co_return std::vector<std::string>{};
    }
    co_return *capabilities_;
}

asio::awaitable<std::optional<std::uint32_t>> FreedesktopNotifications::notify(DesktopNotice notice) {
    if (!bus_) co_return std::nullopt;
    const auto offered = co_await capabilities();
    // A server that does not read markup would show the escapes as text, so it gets the body as it
    // is. If the capabilities could not be fetched, the body also stays plain.
    const bool readsMarkup = std::find(offered.begin(), offered.end(), "body-markup") != offered.end();
    const std::string body = readsMarkup ? escapedMarkup(notice.body) : notice.body;
    std::function<std::uint32_t(sd_bus_message*)> read = [](sd_bus_message* reply) {
        std::uint32_t id = 0;
        // An unreadable reply becomes 0, which the protocol does not use as an id, and is reported
        // below as not shown.
        if (sd_bus_message_read(reply, "u", &id) < 0) return std::uint32_t{0};
        return id;
    };
    // The builder captures copies of the notice and the body, so it does not depend on this
    // function's variables.
    hostsystem::DBusCall call{kService, kPath, kInterface, "Notify",
                              [notice, body](sd_bus_message* m) { return appendNotice(m, notice, body); }};
    try {
        const auto id = co_await bus_->call<std::uint32_t>(std::move(call), std::move(read));
        if (id == 0) co_return std::nullopt;
        co_return id;
    } catch (const hostsystem::DBusError&) {
        co_return std::nullopt;
    }
}

// Closing is best effort: a D-Bus error, such as for a notice that is already gone, is swallowed
// and the caller is not told.
asio::awaitable<void> FreedesktopNotifications::close(std::uint32_t id) {
    if (!bus_) co_return;
    hostsystem::DBusCall call{kService, kPath, kInterface, "CloseNotification",
                              [id](sd_bus_message* m) { return sd_bus_message_append(m, "u", id); }};
    try {
        co_await bus_->call(std::move(call));
    } catch (const hostsystem::DBusError&) {
    }
}

// Both signal handlers share ownership of one callback, which lives as long as either of them. Ids
// are passed on unfiltered, so the receiver has to match them against its own notices.
void FreedesktopNotifications::setEvents(std::function<void(NotificationEvent)> onEvent) {
    if (!bus_) return;
    auto shared = std::make_shared<std::function<void(NotificationEvent)>>(std::move(onEvent));
    // Only the server's own signals count: another client cannot answer a question for the owner.
    actions_ = bus_->match(
        "type='signal',sender='org.freedesktop.Notifications',path='/org/freedesktop/Notifications',"
        "interface='org.freedesktop.Notifications',member='ActionInvoked'",
        [shared](sd_bus_message* message) {
            std::uint32_t id = 0;
            const char* action = nullptr;
            // A signal with other arguments than expected is dropped without an event.
            if (sd_bus_message_read(message, "us", &id, &action) < 0 || !action) return;
            (*shared)(NotificationEvent{NotificationEvent::Kind::actionInvoked, id, action});
        });
    closings_ = bus_->match(
        "type='signal',sender='org.freedesktop.Notifications',path='/org/freedesktop/Notifications',"
        "interface='org.freedesktop.Notifications',member='NotificationClosed'",
        [shared](sd_bus_message* message) {
            std::uint32_t id = 0;
            // Read because it is part of the signal, but not passed on: expiry, dismissal and
            // closing by call all arrive as the same event.
            std::uint32_t reason = 0;
            if (sd_bus_message_read(message, "uu", &id, &reason) < 0) return;
            (*shared)(NotificationEvent{NotificationEvent::Kind::closed, id, {}});
        });
}

asio::awaitable<std::optional<std::uint32_t>> TerminalNotices::notify(DesktopNotice notice) {
    // Questions need a desktop to be answered; the terminal gets plain notices only.
    if (!notice.actions.empty()) co_return std::nullopt;
    // Built as one string and written with one call, then flushed so that it appears at once even
    // when the output is buffered.
    const std::string text = "\n" + notice.title + "\n" + notice.body + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // The id comes from a counter alone; an earlier notice stays printed, so `replaces` has no
    // effect here.
    co_return next_++;
}

// Keeps two records: open_ holds what is on show now, by id, while shown_ lists every notice in
// order, replacements included.
asio::awaitable<std::optional<std::uint32_t>> InMemoryNotifications::notify(DesktopNotice notice) {
    std::lock_guard lock(mutex_);
    // An id is reused only while its notice is open. Replacing 3 after 3 was closed gives a new
    // id.
    std::uint32_t id = notice.replaces != 0 && open_.count(notice.replaces) ? notice.replaces : next_++;
    // Copied here because the next line moves the notice away.
    open_[id] = notice;
    shown_.push_back(Shown{id, std::move(notice)});
    co_return id;
}

// Goes through dismiss(), so closing by call raises the same event as the user dismissing the
// notice.
asio::awaitable<void> InMemoryNotifications::close(std::uint32_t id) {
    dismiss(id);
    co_return;
}

void InMemoryNotifications::setEvents(std::function<void(NotificationEvent)> onEvent) {
    std::lock_guard lock(mutex_);
    onEvent_ = std::move(onEvent);
}

// Returns a copy made under the lock, which later notices do not change.
std::vector<InMemoryNotifications::Shown> InMemoryNotifications::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::map<std::uint32_t, DesktopNotice> InMemoryNotifications::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// Does not check that the id is open and leaves the notice open; a test of closing has to call
// dismiss() as well.
void InMemoryNotifications::invoke(std::uint32_t id, const std::string& action) {
    std::function<void(NotificationEvent)> onEvent;
    {
        std::lock_guard lock(mutex_);
        // The callback is copied under the lock and called after it is released, so it can call
        // notify() or close() on this object without blocking on the mutex.
        onEvent = onEvent_;
    }
    if (onEvent) onEvent(NotificationEvent{NotificationEvent::Kind::actionInvoked, id, action});
}

void InMemoryNotifications::dismiss(std::uint32_t id) {
    std::function<void(NotificationEvent)> onEvent;
    {
        std::lock_guard lock(mutex_);
        // An unknown or already closed id ends here, so dismissing a notice twice raises one
        // event.
        if (open_.erase(id) == 0) return;
        onEvent = onEvent_;
    }
    if (onEvent) onEvent(NotificationEvent{NotificationEvent::Kind::closed, id, {}});
}

}  // namespace velmor::hostpairing
