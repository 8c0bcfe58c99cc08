/*
 * Turns display changes, reported by the X server or by Mutter over the session bus, into events
 * on one stream. Each watcher subscribes first and starts its thread last, because the loop uses
 * the connection at once. The thread sleeps in poll on the connection and an eventfd, which stop
 * writes to before joining.
 */
#include "apps/host/streaming/display_changes.hpp"

#include <cerrno>
#include <cstdlib>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

#include <systemd/sd-bus.h>

#include "apps/host/display/randr_screen.hpp"

namespace velmor::hoststreaming {

DisplayChangeWatching::DisplayChangeWatching() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DisplayChangeWatching::~DisplayChangeWatching() {
    stop();
    if (wake_ >= 0) ::close(wake_);
}

void DisplayChangeWatching::startWatching(std::function<void()> watch) {
    thread_ = support::OwnedThread("velmor-displays", [this, watch = std::move(watch)] {
        watch();
        // Also reached when the loop ends by itself, for example on a lost connection, so readers
        // are not left waiting.
        changes_.finish();
    });
}

void DisplayChangeWatching::stop() {
    // Set before the write, so a woken loop finds it. The loops do not read the eventfd, so it
    // stays readable and a wake sent just before poll is not lost.
    stopping_ = true;
    if (wake_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }
    thread_.join();
    changes_.finish();
}

DisplayChanges::DisplayChanges(const std::optional<std::string>& displayName)
    : x_(hostsystem::XConnection::open(displayName)) {
    hostdisplay::watchDisplayChanges(*x_);
    x_->sync();
    startWatching([this] { run(); });
}

void DisplayChanges::run() {
    auto* c = x_->raw();
    int fd = xcb_get_file_descriptor(c);
    while (!stopping()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (stopping()) break;
        bool changed = false;
        // Drains all queued events first, so a burst of ten changes gives one push. The caller
        // owns each xcb event and frees it.
        while (auto* event = xcb_poll_for_event(c)) {
            if (hostdisplay::isDisplayChange(*x_, *event)) changed = true;
            std::free(event);
        }
        if (changed) changes_.push(true);
        if (xcb_connection_has_error(c)) break;
    }
}

}  // namespace velmor::hoststreaming

namespace velmor::hoststreaming {

struct MutterDisplayChanges::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    // Both calls accept null, which covers a constructor that failed halfway.
    ~Bus() {
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }
};

namespace {

int onMonitorsChanged(sd_bus_message*, void* changes, sd_bus_error*) {
    static_cast<support::EventStream<bool>*>(changes)->push(true);
    return 0;
}

}  // namespace

MutterDisplayChanges::MutterDisplayChanges() : bus_(std::make_unique<Bus>()) {
    if (sd_bus_open_user(&bus_->bus) < 0 ||
        sd_bus_match_signal(bus_->bus, &bus_->slot, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                            "org.gnome.Mutter.DisplayConfig", "MonitorsChanged", &onMonitorsChanged,
                            &changes_) < 0) {
        throw std::runtime_error("the session bus cannot be reached");
    }
    startWatching([this] { run(); });
}

// The thread must end here, because bus_ is destroyed before the base destructor runs.
MutterDisplayChanges::~MutterDisplayChanges() { stop(); }

void MutterDisplayChanges::run() {
    while (!stopping()) {
        const int r = sd_bus_process(bus_->bus, nullptr);
        if (r < 0) break;
        // A positive result means progress was made and more may be queued; only 0 leads to poll.
        if (r > 0) continue;
        pollfd fds[2] = {{sd_bus_get_fd(bus_->bus), static_cast<short>(sd_bus_get_events(bus_->bus)), 0},
                         {wakeFd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    }
}

}  // namespace velmor::hoststreaming
