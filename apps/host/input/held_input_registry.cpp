#include "apps/host/input/held_input_registry.hpp"

#include <vector>

#include "apps/host/input/input_injector.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostinput {

HeldInputRegistry& HeldInputRegistry::shared() {
    static auto* registry = new HeldInputRegistry;
    return *registry;
}

void HeldInputRegistry::add(const std::shared_ptr<protocol::HeldInputs>& held) {
    std::lock_guard lock(mutex_);
    active_[held.get()] = held;
}

void HeldInputRegistry::remove(const protocol::HeldInputs* held) {
    std::lock_guard lock(mutex_);
    active_.erase(held);
}

std::size_t HeldInputRegistry::count() const {
    std::lock_guard lock(mutex_);
    return active_.size();
}

bool HeldInputRegistry::releaseEverything(InputEventPosting& poster) {
    std::vector<std::shared_ptr<protocol::HeldInputs>> taken;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, held] : active_) {
            taken.push_back(held);
        }
        active_.clear();
    }
    if (taken.empty()) return false;  // nothing held: no events, and no round trip for the pointer
    const Point at = poster.cursorLocation().value_or(Point{});
    for (auto& held : taken) {
        InputInjector::post(held->close(), at, poster);
    }
    return true;
}

bool HeldInputRegistry::releaseEverything(InputEventPosting& poster, std::chrono::milliseconds within) {
    if (!releaseEverything(poster) || poster.flush(within)) return true;
    support::Logger("com.dalvon.velmor.host", "input")
        .notice("the desktop did not take the release of held keys and buttons within {} ms; the rest were dropped",
                within.count());
    return false;
}

}  // namespace velmor::hostinput
