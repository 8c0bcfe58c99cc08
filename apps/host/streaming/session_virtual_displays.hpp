/*
 * Puts an abstract interface between the session and the display controller, with one
 * implementation that forwards to it. Most calls pass straight through. Showing a display also
 * compares the owner's display before and after the call, so the session learns whether it has a
 * new display to deal with.
 */
#pragma once
// The session's view of the shared device-display controller: show a display of a spec for an owner (and
// whether it was made afresh), remove or release it, and its id while it is online.
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "apps/host/display/virtual_display_controller.hpp"

namespace velmor::hoststreaming {

using hostdisplay::DisplayID;
using Owner = hostdisplay::VirtualDisplayController::Owner;

// Owners are identified by the controller's own Owner value, which has to be the same in each call
// about one display.
class SessionVirtualDisplays {
  public:
    // A default value means failure. The display id is meaningful only for the shown kind; the
    // adapter gives 0 for the other two.
    struct Shown {
        enum class Kind { shown, superseded, failed };
        Kind kind = Kind::failed;
        DisplayID display = 0;
        bool madeAfresh = false;
        bool operator==(const Shown&) const = default;
    };

    virtual ~SessionVirtualDisplays() = default;
    virtual asio::awaitable<Shown> show(video::VirtualDisplaySpec spec, Owner owner) = 0;
    virtual asio::awaitable<void> remove(Owner owner) = 0;
    virtual asio::awaitable<void> release(Owner owner, std::set<std::string> devices) = 0;
    virtual std::optional<DisplayID> displayID(Owner owner) = 0;
    // Removes a display kept for a returning device, whoever it was kept for.
    virtual asio::awaitable<void> removeKept() { co_return; }
};

class ControllerVirtualDisplays : public SessionVirtualDisplays {
  public:
    // Keeps a reference only, so the controller must outlive this object.
    explicit ControllerVirtualDisplays(hostdisplay::VirtualDisplayController& controller) : controller_(controller) {}

    asio::awaitable<Shown> show(video::VirtualDisplaySpec spec, Owner owner) override {
        // Read before the wait, because showing may change the owner's display.
        auto before = controller_.displayID(owner);
        auto outcome = co_await controller_.show(spec, owner);
        using K = hostdisplay::VirtualDisplayController::Outcome::Kind;
        switch (outcome.kind) {
            case K::unchanged:
                co_return Shown{Shown::Kind::shown, outcome.display, false};
            case K::shown:
                // If the owner had display 5 and now has 7, or had none, it was made afresh; 5
                // before and 5 after was not.
                co_return Shown{Shown::Kind::shown, outcome.display, !before || *before != outcome.display};
            case K::superseded:
                co_return Shown{Shown::Kind::superseded, 0, false};
            case K::failed:
                // Leaves the switch for the failed result below.
                break;
        }
        co_return Shown{Shown::Kind::failed, 0, false};
    }
    asio::awaitable<void> remove(Owner owner) override { co_await controller_.remove(owner); }
    asio::awaitable<void> release(Owner owner, std::set<std::string> devices) override {
        co_await controller_.release(owner, std::move(devices));
    }
    std::optional<DisplayID> displayID(Owner owner) override { return controller_.displayID(owner); }
    asio::awaitable<void> removeKept() override { co_await controller_.removeKept(std::nullopt, std::nullopt); }

  private:
    hostdisplay::VirtualDisplayController& controller_;
};

}  // namespace velmor::hoststreaming
