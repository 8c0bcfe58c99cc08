#pragma once
// The reach-from-anywhere controller: one per host program. Switching on opens the public front door
// (the UDP port, the router mapping, the knock reply state, the reflector and the rendezvous listener
// table), serves the paired devices on it, publishes the reach information and starts the rendezvous
// client; switching off undoes that in order, leaving the door open while typed pairing still holds it.
// Switching and pairing holds run under one first-in-first-out transition lock; work that continues after
// a wait first checks that the front door and rendezvous client it began with are still the current ones.
// It classifies the peers the host server's front listener accepts and reports a status.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/router_kind.hpp"
#include "kit/reach/fifo_lock.hpp"
#include "kit/reach/host_reach_controller.hpp"
#include "kit/reach/port_mapping.hpp"
#include "kit/reach/reach_status.hpp"
#include "kit/reach/reach_mapping.hpp"
#include "kit/reach/reach_reflector.hpp"
#include "kit/reach/udp_front.hpp"
#include "kit/reach/voru_client.hpp"
#include "kit/reach/voru_listeners.hpp"
#include "kit/reach/voru_service.hpp"
#include "kit/support/owned_tasks.hpp"
#include "kit/transport/pairing/pairing_front_socket.hpp"
#include "kit/transport/pairing/typed_pairing_gate.hpp"
#include "kit/wiring/host_server.hpp"
#include "kit/wiring/local_addresses.hpp"

namespace velmor::reach {

// A typed pairing socket of the front door, as the controller finds it for a relayed pairing peer.
class FrontPairingGates {
public:
    virtual ~FrontPairingGates() = default;
    // The gate for a peer of that admission; none when the socket has ended or does not know it.
    virtual asio::awaitable<std::optional<transport::TypedPairingGate>> gate(transport::PairingAdmissionID admission) = 0;
};

// What the typed-pairing registration uses of the controller to hear the rendezvous service.
class PairingVoruHooks {
public:
    virtual ~PairingVoruHooks() = default;
    virtual asio::awaitable<std::optional<std::uint64_t>> attachPairingVoru(std::shared_ptr<UDPFront> front,
                                                                            VoruAddresses addresses,
                                                                            VoruListeners::Handler handler) = 0;
    virtual asio::awaitable<void> detachPairingVoru(std::uint64_t listener, std::shared_ptr<UDPFront> front) = 0;
};

struct HostAnywhereParts {
    std::shared_ptr<HostReachController> reach;
    std::shared_ptr<transport::wiring::HostServer> server;
    std::shared_ptr<PortMapping> mapper;
    // None: no rendezvous client.
    std::shared_ptr<VoruService> voru;
    std::vector<VoruServiceRegion> voruRegions;
    bool loopbackOnly = false;
    // This computer's own IPv6 and LAN endpoints for a port; the interfaces' by default.
    std::function<transport::wiring::ReachCandidates(std::uint16_t)> candidates;
    ReachMappingTiming mappingTiming;
    // The rendezvous client's clocks and randomness (its callbacks are the controller's).
    VoruClient::Hooks voruClocks;
    std::chrono::milliseconds voruTick{1000};  // 0: stepped only by hand (tests)
};

class HostAnywhere final : public PairingVoruHooks, public std::enable_shared_from_this<HostAnywhere> {
public:
    using Status = HostAnywhereStatus;

    static std::shared_ptr<HostAnywhere> make(asio::any_io_executor executor, HostAnywhereParts parts);

    // Gives the front door's port; throws the host server's HostServerError (notListening before it
    // listens) or the front door's FrontSocket::Failure when neither the port nor a free one binds.
    asio::awaitable<std::uint16_t> turnOn(std::optional<std::uint16_t> preferred);
    asio::awaitable<void> turnOff();
    asio::awaitable<bool> refreshCandidates();
    asio::awaitable<Status> status();
    asio::awaitable<void> routerAnswered(bool accepted);
    asio::awaitable<bool> isOn();
    asio::awaitable<std::shared_ptr<UDPFront>> currentFront();
    asio::awaitable<transport::wiring::FrontPeerKind> peerKind(std::uint16_t port, std::shared_ptr<UDPFront> front);
    asio::awaitable<std::optional<protocol::ReachEndpoint>> voruKnown(protocol::ReachEndpoint a,
                                                                       protocol::ReachEndpoint b,
                                                                       std::uint64_t generation);

    // News from the host program and the setup check.
    asio::awaitable<void> networkChanged();
    asio::awaitable<void> wake();
    asio::awaitable<bool> probeVoru();
    asio::awaitable<int> voruDevicesLeftOut();

    // Typed pairing through the front door. The transition lock orders switching and pairing holds; a
    // holder takes it, opens (or finds) the front door, takes its hold and releases it; giving a hold back
    // also runs under it, and the last one given back with reach off closes the door.
    asio::awaitable<void> beginTransition();
    asio::awaitable<void> endTransition();
    // With the lock held.
    asio::awaitable<std::shared_ptr<UDPFront>> openFront(std::optional<std::uint16_t> preferred);
    asio::awaitable<void> closeFront();
    asio::awaitable<void> takePairingHold();
    asio::awaitable<void> givePairingHoldBack();
    asio::awaitable<void> keepOnlyPairing();
    asio::awaitable<int> pairingHolds();
    // Takes the lock, opens (or finds) the front door, takes a hold on it and releases the lock; none and
    // no hold when the door cannot be opened.
    asio::awaitable<std::shared_ptr<UDPFront>> openFrontForPairing();
    // What a typed-pairing knock reply tells the phone about this computer; none without a front door.
    asio::awaitable<std::optional<transport::PairingReplyDetails>> pairingReplyDetails();
    // The details for a port from the reply state's fields: IPv6, router mapping, reflected, LAN
    // endpoints in that order, each once, at most 12.
    static transport::PairingReplyDetails pairingReplyDetails(std::uint16_t port, const ReachReplyState::Fields& fields);
    static constexpr std::size_t maxPairingCandidates = 12;
    // This computer's LAN endpoints as the reply state holds them; empty without one.
    asio::awaitable<std::vector<protocol::ReachEndpoint>> replyLANEndpoints();
    // The front door's router mapping, when it has one.
    asio::awaitable<std::shared_ptr<ReachMapping>> currentMapping();
    asio::awaitable<void> enterPairingSocket(std::uint64_t generation, std::shared_ptr<FrontPairingGates> socket);
    asio::awaitable<void> removePairingSocket(std::uint64_t generation);
    asio::awaitable<std::size_t> pairingSocketCount();

    asio::awaitable<std::optional<std::uint64_t>> attachPairingVoru(std::shared_ptr<UDPFront> front,
                                                                    VoruAddresses addresses,
                                                                    VoruListeners::Handler handler) override;
    asio::awaitable<void> detachPairingVoru(std::uint64_t listener, std::shared_ptr<UDPFront> front) override;

    // The rendezvous service and its regions as given; none without a service. Any thread.
    std::shared_ptr<VoruService> voruService() const noexcept { return parts_.voru; }
    const std::vector<VoruServiceRegion>& voruRegions() const noexcept { return parts_.voruRegions; }

    // For tests: the running rendezvous client and its generation.
    asio::awaitable<std::pair<std::shared_ptr<VoruClient>, std::uint64_t>> currentVoru();

private:
    struct Private {};

public:
    HostAnywhere(Private, asio::any_io_executor executor, HostAnywhereParts parts);

private:
    transport::wiring::ReachCandidates readCandidates(const UDPFront& front) const;
    protocol::ReachInfo infoFor(std::uint16_t port, const transport::wiring::ReachCandidates& candidates) const;
    std::vector<std::string> regionLabels() const;
    void serveDevices(const std::shared_ptr<UDPFront>& front);
    asio::awaitable<std::shared_ptr<UDPFront>> openFrontHere(std::optional<std::uint16_t> preferred);
    asio::awaitable<void> closeFrontHere();
    asio::awaitable<void> startVoru(std::shared_ptr<UDPFront> front);
    asio::awaitable<void> stopVoru();
    asio::awaitable<void> keepOnlyPairingHere();
    asio::awaitable<void> givePairingHoldBackHere();
    asio::awaitable<void> reflectForPairing(std::shared_ptr<UDPFront> front, VoruAddresses addresses);
    void giveEndpoints(const VoruListeners::Endpoints& endpoints);

    asio::strand<asio::any_io_executor> strand_;
    HostAnywhereParts parts_;
    std::shared_ptr<UDPFront> front_;
    std::shared_ptr<ReachMapping> mapping_;
    std::shared_ptr<ReachReplyState> reply_;
    std::shared_ptr<ReachReflector> reflector_;
    bool knowsVoru_ = false;
    std::shared_ptr<VoruListeners> voruListeners_;
    std::uint64_t nextPairingListener_ = 0;
    std::shared_ptr<VoruClient> voru_;
    std::uint64_t voruGeneration_ = 0;
    bool switchOn_ = false;
    int pairingHolds_ = 0;
    std::map<std::uint64_t, std::shared_ptr<FrontPairingGates>> pairingSockets_;
    FifoLock transition_;
    std::optional<std::uint16_t> lastPort_;
    // Started for the open front door (router mapping demands, reflections for pairing); closing the door
    // waits for them.
    support::OwnedTasks frontTasks_;
    // News of the paired devices on its way to the rendezvous client; stopping the client waits for it.
    support::OwnedTasks voruTasks_;
};

}  // namespace velmor::reach
