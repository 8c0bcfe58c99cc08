#pragma once
// The ticket with which one host session pairs through a typed pairing window, and what the session needs
// of that window: the owner's confirmation, the wrong-code count and the outcome of the pairing.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kit/protocol/pairing_messages.hpp"
#include "kit/transport/pairing/pairing_token_store.hpp"
#include "kit/transport/pairing/typed_pairing_outcome.hpp"

namespace velmor::transport {

// One pairing peer admitted by the public front door within one pairing generation.
struct PairingAdmissionID {
    std::uint64_t raw = 0;
    std::uint64_t generation = 0;
    friend bool operator==(const PairingAdmissionID&, const PairingAdmissionID&) = default;
};

// A random 16-byte identifier (a UUID) naming one gate to its window.
struct GateKey {
    std::array<std::uint8_t, 16> bytes{};
    static GateKey random();
    friend bool operator==(const GateKey&, const GateKey&) = default;
};

class SessionPairingWindow;

struct TypedPairingGate {
    std::shared_ptr<SessionPairingWindow> window;
    std::optional<PairingAdmissionID> admission;  // none on the local network
    TypedPairingRoute route = TypedPairingRoute::localNetwork;
    GateKey key = GateKey::random();
};

// A typed pairing window as a host session sees it. The window registers itself with the token store as
// the owner of its typed token, so a spent typed token leads back here.
class SessionPairingWindow : public TypedTokenOwner {
public:
    // A gate for a session that reached the Mac on the local network: no admission, a fresh key.
    virtual TypedPairingGate localGate() = 0;
    // Asks the owner about the device; true when the owner accepted. False too when the question timed
    // out, the window ended or the session with that key left.
    virtual asio::awaitable<bool> confirm(GateKey key, std::optional<PairingAdmissionID> admission,
                                          TypedPairingRoute route, std::string deviceName) = 0;
    // The accepted session finished storing the device (true) or could not, or went away (false).
    virtual asio::awaitable<void> settled(GateKey key, bool stored) = 0;
    // The session holding the key ended.
    virtual asio::awaitable<void> peerLeft(GateKey key) = 0;
    // One wrong code through this window; ends the window at its limit.
    virtual asio::awaitable<void> recordWrongCode() = 0;
    // What a refused peer with this app version is told.
    virtual protocol::PairResponse::Status declineStatus(const std::string& peerAppVersion) const = 0;
};

}  // namespace velmor::transport
