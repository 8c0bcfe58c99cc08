#pragma once
// Who receives the datagrams that reach the front door from rendezvous service endpoints: the rendezvous
// client (the `devices` listener) and each typed-pairing registration (a numbered `pairing` listener).
// The union of all listeners' endpoints is what the front door treats as rendezvous endpoints. Changed by
// the reach controller, delivered through from the front door's strand; handlers run outside the lock.

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <unordered_set>

#include "kit/protocol/reach_endpoint.hpp"

namespace velmor::reach {

class VoruListeners {
public:
    struct Listener {
        enum class Kind : std::uint8_t { pairing, devices };
        Kind kind = Kind::devices;
        std::uint64_t number = 0;  // pairing only

        static Listener pairing(std::uint64_t number) { return {Kind::pairing, number}; }
        static Listener devices() { return {Kind::devices, 0}; }
        friend auto operator<=>(const Listener&, const Listener&) = default;
    };
    using Handler = std::function<void(std::span<const std::uint8_t>, const protocol::ReachEndpoint&)>;
    using Endpoints = std::unordered_set<protocol::ReachEndpoint>;

    // Every handler gets the datagram, in no set order; none registered: it is dropped.
    void deliver(std::span<const std::uint8_t> datagram, const protocol::ReachEndpoint& from) const;

    // Each change gives the new union of all endpoints, to hand to the front door.
    void setHandler(Listener listener, Handler handler);
    Endpoints setEndpoints(Listener listener, Endpoints endpoints);
    Endpoints remove(Listener listener);
    Endpoints endpoints() const;

private:
    Endpoints unionLocked() const;

    mutable std::mutex lock_;
    std::map<Listener, Endpoints> endpoints_;
    std::map<Listener, Handler> handlers_;
};

}  // namespace velmor::reach
