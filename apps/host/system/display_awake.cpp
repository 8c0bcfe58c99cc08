/*
 * Keeps the display awake while at least one hold exists. The first hold and the last release
 * switch the X screen saver's suspension directly, then start a coroutine that brings the D-Bus
 * inhibit into line with the count. The count sits behind a mutex because handles may be dropped
 * on other threads, while the cookie and the pumping flag are changed only by the coroutine on the
 * strand. The in-memory variant merely counts.
 */
#include "apps/host/system/display_awake.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <systemd/sd-bus.h>
#include <xcb/dpms.h>
#include <xcb/screensaver.h>

namespace velmor::hostsystem {

namespace {

constexpr const char* objectPath = "/org/freedesktop/ScreenSaver";

DBusCall screenSaverCall(const char* member, std::function<int(sd_bus_message*)> append) {
    DBusCall call;
    call.destination = LiveDisplayAwake::service;
    call.path = objectPath;
    call.interface = LiveDisplayAwake::service;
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
    // The extensions are looked up once, because xcb puts the whole connection into an error state
    // when a request needs an extension the server lacks.
    if (x_) {
        hasScreenSaver_ = x_->hasExtension("MIT-SCREEN-SAVER");
        hasDPMS_ = x_->hasExtension("DPMS");
    }
}

// The returned pointer is null and carries only its deleter, so it tests false although it is a
// live hold; dropping its last copy releases the hold. The weak reference lets a handle outlive
// this object without effect.
std::shared_ptr<void> LiveDisplayAwake::hold() {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // Only the step from 0 to 1 gives true; a second hold goes from 1 to 2 and changes nothing
        // outside.
        first = holds_++ == 0;
    }
    if (first) {
        suspendScreenSaver(true);
        follow();
    }
    std::weak_ptr<LiveDisplayAwake> weak = weak_from_this();
    return std::shared_ptr<void>(nullptr, [weak](void*) {
        if (auto self = weak.lock()) self->letGo();
    });
}

void LiveDisplayAwake::letGo() {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        last = holds_ > 0 && --holds_ == 0;
    }
    if (last) {
        suspendScreenSaver(false);
        follow();
    }
}

void LiveDisplayAwake::suspendScreenSaver(bool suspend) {
    if (!x_ || !hasScreenSaver_) return;
    // No reply to wait for: the request only goes out.
    xcb_screensaver_suspend(x_->raw(), suspend ? 1 : 0);
    // xcb buffers its requests, so without the flush the change could sit unsent.
    xcb_flush(x_->raw());
}

void LiveDisplayAwake::declareActivity() {
    if (!x_) return;
    // The reset restarts the X server's idle timer and ends a blanked screen; a monitor in power
    // saving is switched on separately through DPMS.
    xcb_force_screen_saver(x_->raw(), XCB_SCREEN_SAVER_RESET);
    if (hasDPMS_) xcb_dpms_force_level(x_->raw(), XCB_DPMS_DPMS_MODE_ON);
    xcb_flush(x_->raw());
}

void LiveDisplayAwake::follow() {
    if (!bus_) return;
    auto self = shared_from_this();
    asio::co_spawn(strand_, [self] { return self->pump(); }, asio::detached);
}

// Brings the bus inhibit in line with the holds, one call at a time.
asio::awaitable<void> LiveDisplayAwake::pump() {
    auto self = shared_from_this();
    // The strand makes this test and the next line one step without a lock. A second pump can
    // leave at once, since the running one reads the count again after each call.
    if (isPumping_) co_return;
    isPumping_ = true;
    while (true) {
        bool wanted = false;
        {
            std::lock_guard lock(mutex_);
            wanted = holds_ > 0;
        }
        // A cookie stands for an inhibit in force, so the loop ends when wish and state agree. If
        // the last hold goes while Inhibit is awaited, the next round finds a cookie but no wish
        // and lifts it.
        if (wanted == cookie_.has_value()) break;
        if (wanted) {
            auto call = screenSaverCall("Inhibit", [](sd_bus_message* m) {
                return sd_bus_message_append(m, "ss", "Velmor", reason);
            });
            std::function<std::uint32_t(sd_bus_message*)> read = [](sd_bus_message* reply) {
                std::uint32_t cookie = 0;
                sd_bus_message_read(reply, "u", &cookie);
                return cookie;
            };
            try {
                auto inhibit = bus_->call<std::uint32_t>(std::move(call), std::move(read));
                cookie_ = co_await std::move(inhibit);
                isInhibiting_ = true;
            } catch (const std::exception& error) {
                // No screen saver service on this desktop: the X screen saver's suspension is all there is.
                log_.info("the screen saver service did not inhibit idleness: {}", error.what());
                // Looping on would repeat the failing call without pause; the next first hold
                // tries again.
                break;
            }
        } else {
            auto cookie = *cookie_;
            // The cookie is forgotten before the call, so a failed UnInhibit is logged once and
            // not retried forever.
            cookie_.reset();
            isInhibiting_ = false;
            auto call = screenSaverCall("UnInhibit", [cookie](sd_bus_message* m) {
                return sd_bus_message_append(m, "u", cookie);
            });
            try {
                auto uninhibit = bus_->call(std::move(call));
                co_await std::move(uninhibit);
            } catch (const std::exception& error) {
                log_.info("the screen saver service did not lift its inhibit: {}", error.what());
            }
        }
    }
    isPumping_ = false;
}

bool LiveDisplayAwake::isInhibiting() const {
    return isInhibiting_;
}

asio::awaitable<void> LiveDisplayAwake::settle() {
    auto self = shared_from_this();
    // The post queues behind work already on the strand, and each further one gives a running pump
    // room to proceed.
    co_await asio::post(strand_, asio::use_awaitable);
    while (isPumping_) co_await asio::post(strand_, asio::use_awaitable);
}

std::shared_ptr<void> InMemoryDisplayAwake::hold() {
    {
        std::lock_guard lock(mutex_);
        ++holds_;
    }
    // The deleter keeps a bare pointer, so this object must outlive its handles.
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
