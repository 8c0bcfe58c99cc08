/*
 * Holds off blanking and idleness while at least one hold is alive, through two separate channels.
 * Taking the first hold and dropping the last each send an X screen saver request and start pump()
 * on the strand, which compares the hold count with the cookie it has and calls a desktop service
 * to bring them in line. mutex_ guards the count; the cookie, the chosen service and the pumping
 * flag belong to the strand. The in-memory form at the end just counts.
 */
#include "apps/host/system/x11/display_awake.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <systemd/sd-bus.h>
#include <xcb/dpms.h>
#include <xcb/screensaver.h>

namespace velmor::hostsystem {

// A desktop service that keeps the session from going idle while it holds our request.
struct IdleInhibitor {
    const char* service;
    const char* path;
    // The member that undoes Inhibit; the two services spell it differently.
    const char* lift;
    // Adds the arguments of the Inhibit call, which differ between the services; lifting takes
    // just the cookie.
    int (*append)(sd_bus_message*);
};

namespace {

// The table needs static storage, because inhibitor_ points at an entry for as long as the cookie
// is held.
const IdleInhibitor inhibitors[] = {
    {LiveDisplayAwake::service, "/org/freedesktop/ScreenSaver", "UnInhibit",
     [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "Velmor", LiveDisplayAwake::reason); }},
    // GNOME's: no window of ours (0), and flag 8, idleness: no blanking, no lock and no sleep for being idle.
    {LiveDisplayAwake::gnomeService, "/org/gnome/SessionManager", "Uninhibit",
     [](sd_bus_message* m) {
         return sd_bus_message_append(m, "susu", "velmor-host", std::uint32_t{0}, LiveDisplayAwake::reason,
                                      std::uint32_t{8});
     }},
};

DBusCall inhibitorCall(const IdleInhibitor& inhibitor, const char* member, std::function<int(sd_bus_message*)> append) {
    DBusCall call;
    call.destination = inhibitor.service;
    call.path = inhibitor.path;
    // Both services name their interface like their bus name, so one string fills both fields.
    call.interface = inhibitor.service;
    call.member = member;
    call.append = std::move(append);
    return call;
}

}  // namespace

std::shared_ptr<LiveDisplayAwake> LiveDisplayAwake::make(asio::any_io_executor executor, std::unique_ptr<XConnection> x,
                                                         std::shared_ptr<DBusConnection> bus) {
    return std::make_shared<LiveDisplayAwake>(std::move(executor), std::move(x), std::move(bus));
}

LiveDisplayAwake::LiveDisplayAwake(asio::any_io_executor executor, std::unique_ptr<XConnection> x,
                                   std::shared_ptr<DBusConnection> bus)
    : strand_(asio::make_strand(executor)), x_(std::move(x)), bus_(std::move(bus)) {
    if (x_) {
        hasScreenSaver_ = x_->hasExtension("MIT-SCREEN-SAVER");
        hasDPMS_ = x_->hasExtension("DPMS");
    }
}

std::shared_ptr<void> LiveDisplayAwake::hold() {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // True only for the step from 0 to 1, so overlapping holds send no further requests.
        first = holds_++ == 0;
    }
    if (first) {
        suspendScreenSaver(true);
        follow();
    }
    std::weak_ptr<LiveDisplayAwake> weak = weak_from_this();
    // A shared_ptr around a null pointer still runs its deleter when the last copy goes. Such a
    // hold tests as false, so its truth value says nothing about success. The weak pointer makes a
    // hold that outlives this object harmless to drop.
    return std::shared_ptr<void>(nullptr, [weak](void*) {
        if (auto self = weak.lock()) self->letGo();
    });
}

void LiveDisplayAwake::letGo() {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        // With two holds the first release leaves 1 and only the second is the last; the check
        // keeps the count from going below zero.
        last = holds_ > 0 && --holds_ == 0;
    }
    if (last) {
        suspendScreenSaver(false);
        follow();
    }
}

void LiveDisplayAwake::suspendScreenSaver(bool suspend) {
    // xcb shuts down the connection when asked to send a request of an extension the server lacks,
    // so the flag is checked first.
    if (!x_ || !hasScreenSaver_) return;
    // No reply to wait for: the request only goes out.
    xcb_screensaver_suspend(x_->raw(), suspend ? 1 : 0);
    // xcb buffers requests, so without the flush this one could sit unsent until later traffic.
    xcb_flush(x_->raw());
}

void LiveDisplayAwake::declareActivity() {
    if (!x_) return;
    xcb_force_screen_saver(x_->raw(), XCB_SCREEN_SAVER_RESET);
    // The reset above is a core X request, but this one needs the DPMS extension.
    if (hasDPMS_) xcb_dpms_force_level(x_->raw(), XCB_DPMS_DPMS_MODE_ON);
    xcb_flush(x_->raw());
}

void LiveDisplayAwake::follow() {
    if (!bus_) return;
    // shared_from_this() throws unless a shared_ptr owns the object, so an instance must be made
    // through make() or std::make_shared.
    auto self = shared_from_this();
    asio::co_spawn(strand_, [self] { return self->pump(); }, asio::detached);
}

// Brings the bus inhibit in line with the holds, one call at a time.
asio::awaitable<void> LiveDisplayAwake::pump() {
    auto self = shared_from_this();
    // A second pump can leave at once, because the running one reads holds_ again after each call.
    // Check and set need no lock: both run on the strand with no await between them.
    if (isPumping_) co_return;
    isPumping_ = true;
    while (true) {
        bool wanted = false;
        {
            std::lock_guard lock(mutex_);
            wanted = holds_ > 0;
        }
        // If the last hold goes while Inhibit is under way, the cookie still arrives; wanted is
        // then false against true, and the next round lifts it.
        if (wanted == cookie_.has_value()) break;
        if (wanted) {
            // The first service there that takes the request holds it.
            std::string refusals;
            for (const auto& inhibitor : inhibitors) {
                std::function<std::uint32_t(sd_bus_message*)> read = [](sd_bus_message* reply) {
                    std::uint32_t cookie = 0;
                    sd_bus_message_read(reply, "u", &cookie);
                    return cookie;
                };
                try {
                    auto inhibit = bus_->call<std::uint32_t>(inhibitorCall(inhibitor, "Inhibit", inhibitor.append),
                                                             std::move(read));
                    cookie_ = co_await std::move(inhibit);
                    inhibitor_ = &inhibitor;
                    isInhibiting_ = true;
                    break;
                } catch (const std::exception& error) {
                    refusals += std::string(refusals.empty() ? "" : "; ") + error.what();
                }
            }
            if (!cookie_) {
                // No such service on this desktop: the X screen saver's suspension is all there is.
                log_.info("no desktop service inhibited idleness: {}", refusals);
                // Another round would ask the same services again without end. The next step from
                // 0 to 1 holds starts a new try.
                break;
            }
        } else {
            auto cookie = *cookie_;
            const auto& inhibitor = *inhibitor_;
            // Cleared before the call so that a failed lift is not repeated forever; the copy
            // above keeps the value the call needs.
            cookie_.reset();
            isInhibiting_ = false;
            auto call = inhibitorCall(inhibitor, inhibitor.lift,
                                      [cookie](sd_bus_message* m) { return sd_bus_message_append(m, "u", cookie); });
            try {
                auto uninhibit = bus_->call(std::move(call));
                co_await std::move(uninhibit);
            } catch (const std::exception& error) {
                log_.info("{} did not lift its inhibit: {}", inhibitor.service, error.what());
            }
        }
    }
    isPumping_ = false;
}

bool LiveDisplayAwake::isInhibiting() const {
    return isInhibiting_;
}

// Posts to the strand between looks at the flag instead of blocking, so the pump can go on
// meanwhile.
asio::awaitable<void> LiveDisplayAwake::settle() {
    auto self = shared_from_this();
    co_await asio::post(strand_, asio::use_awaitable);
    while (isPumping_) co_await asio::post(strand_, asio::use_awaitable);
}

std::shared_ptr<void> InMemoryDisplayAwake::hold() {
    {
        std::lock_guard lock(mutex_);
        ++holds_;
    }
    // Captures this directly, so here the object must outlive its holds.
    return std::shared_ptr<void>(nullptr, [this](void*) {
        std::lock_guard lock(mutex_);
        --holds_;
    });
}

int InMemoryDisplayAwake::holds() const {
    std::lock_guard lock(mutex_);
    return holds_;
}

}  // namespace velmor::hostsystem
