#pragma once
// Where a typed pairing window's front door comes from: the reach-from-anywhere controller's pairing
// socket, through which knocks for the code arrive and the code is registered with the rendezvous service.
// A host without one offers no typed code; the QR code and the link work all the same.

#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "kit/transport/pairing/pairing_front_socket.hpp"
#include "kit/transport/pairing/typed_pairing_window.hpp"

namespace velmor::hostpairing {

struct TypedPairingFront {
    std::shared_ptr<transport::PairingFrontSocket> socket;
    // Makes the window the socket's own and, when the front door is open for pairing, registers its code
    // where knocks can find it; returns once that attempt has finished.
    std::function<asio::awaitable<void>(std::shared_ptr<transport::TypedPairingWindow>)> serve;
};

// Asked once per offer; none: no typed code for this offer.
using TypedPairingFrontSource = std::function<std::optional<TypedPairingFront>()>;

// The source of a host without a reach controller.
inline TypedPairingFrontSource noTypedPairingFront() {
    return [] { return std::optional<TypedPairingFront>(); };
}

}  // namespace velmor::hostpairing
