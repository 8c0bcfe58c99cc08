#pragma once
// What a typed pairing window needs of the public front door while it pairs (taking knocks, admitting a
// device's candidates so its traffic gets in, keeping the admission of the device being paired) and of
// the rendezvous service (registering the code so that knocks are relayed to the front door).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/typed_pairing.hpp"
#include "kit/protocol/typed_pairing_code.hpp"
#include "kit/transport/pairing/typed_pairing_gate.hpp"

namespace velmor::reach {
// The reach code's public UDP front door; only the registration passes it on.
class UDPFront;
}  // namespace velmor::reach

namespace velmor::transport {

// What the front door tells a device in the knock reply.
struct PairingReplyDetails {
    std::uint16_t port = 0;  // the Mac's public UDP port for the device
    bool mappingGranted = false;
    protocol::TypedPairing::RouterKind routerKind = protocol::TypedPairing::RouterKind::unknown;
    std::vector<protocol::TypedPairing::MacCandidate> candidates;

    friend bool operator==(const PairingReplyDetails&, const PairingReplyDetails&) = default;
};

// The front door as one pairing window uses it. Every operation is on the door's own executor.
class PairingFrontSocket {
public:
    virtual ~PairingFrontSocket() = default;
    // Starts a pairing generation: knocks arriving at the door go to the window's handleKnock and its
    // replies go back to the knock's source. Called once, when the window opens.
    virtual asio::awaitable<void> beginPairing() = 0;
    // Admits the accepted device candidates; nothing when nothing was admitted (then no reply is sent).
    virtual asio::awaitable<std::optional<PairingReplyDetails>> admitPairingPeers(
        std::vector<protocol::TypedPairing::Candidate> candidates) = 0;
    // The Mac's own local-network endpoints; empty when unknown.
    virtual asio::awaitable<std::vector<protocol::ReachEndpoint>> macLANEndpoints() = 0;
    // Stops admitting and drops every admission but the one kept. Called once, when codes stop.
    virtual asio::awaitable<void> stopPairingAdmissions(std::optional<PairingAdmissionID> keeping) = 0;
    // The owner accepted this peer: its admission stays bound to the session it opened.
    virtual asio::awaitable<void> bindToSession(PairingAdmissionID admission) = 0;
    // Ends the generation. Called once, when the window ends.
    virtual asio::awaitable<void> endPairing() = 0;
};

// Registers a typed code with the rendezvous service so that knocks for it are relayed to the front door.
class TypedPairingVoruRegistering {
public:
    virtual ~TypedPairingVoruRegistering() = default;
    virtual asio::awaitable<void> registerKeys(const protocol::TypedPairingKeys& keys,
                                               std::shared_ptr<reach::UDPFront> front) = 0;
    virtual asio::awaitable<void> unregisterKeys(const protocol::TypedPairingKeys& keys) = 0;
};

// For a host without a rendezvous service: both operations return at once.
class NoTypedPairingVoru final : public TypedPairingVoruRegistering {
public:
    asio::awaitable<void> registerKeys(const protocol::TypedPairingKeys&, std::shared_ptr<reach::UDPFront>) override {
        co_return;
    }
    asio::awaitable<void> unregisterKeys(const protocol::TypedPairingKeys&) override { co_return; }
};

}  // namespace velmor::transport
