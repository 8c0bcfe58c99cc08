/*
 * Fans each datagram out to the handlers held at that moment and merges the endpoint sets. One
 * mutex guards both maps, and a method that returns the union builds it under the same lock as its
 * change, so the result matches that change.
 */
#include "kit/reach/voru_listeners.hpp"

#include <vector>

namespace velmor::reach {

void VoruListeners::deliver(std::span<const std::uint8_t> datagram, const protocol::ReachEndpoint& from) const {
    // Copies let a handler call setHandler or remove without deadlock; a handler removed meanwhile
    // may still get this datagram.
    std::vector<Handler> handlers;
    {
        std::lock_guard guard(lock_);
        for (const auto& [listener, handler] : handlers_) handlers.push_back(handler);
    }
    for (const auto& handler : handlers) {
        if (handler) handler(datagram, from);
    }
}

void VoruListeners::setHandler(Listener listener, Handler handler) {
    std::lock_guard guard(lock_);
    handlers_.insert_or_assign(listener, std::move(handler));
}

VoruListeners::Endpoints VoruListeners::setEndpoints(Listener listener, Endpoints endpoints) {
    std::lock_guard guard(lock_);
    endpoints_.insert_or_assign(listener, std::move(endpoints));
    return unionLocked();
}

VoruListeners::Endpoints VoruListeners::remove(Listener listener) {
    std::lock_guard guard(lock_);
    endpoints_.erase(listener);
    handlers_.erase(listener);
    return unionLocked();
}

VoruListeners::Endpoints VoruListeners::endpoints() const {
    std::lock_guard guard(lock_);
    return unionLocked();
}

VoruListeners::Endpoints VoruListeners::unionLocked() const {
    Endpoints all;
    for (const auto& [listener, set] : endpoints_) all.insert(set.begin(), set.end());
    return all;
}

}  // namespace velmor::reach
