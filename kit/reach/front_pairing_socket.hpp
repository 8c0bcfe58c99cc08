#pragma once
// One typed pairing window's way through the public front door. It opens the door for the window when
// needed (holding it open while reach from anywhere is off), runs a pairing generation on it whose knocks
// go to the window, admits the endpoints the window accepts, registers the window's code with the
// rendezvous service, binds the chosen peer's lane, and undoes all of it when pairing ends. The host makes
// one per typed pairing window it opens.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/typed_pairing_code.hpp"
#include "kit/reach/host_anywhere.hpp"
#include "kit/reach/udp_front.hpp"
#include "kit/support/owned_tasks.hpp"
#include "kit/transport/pairing/pairing_front_socket.hpp"
#include "kit/transport/pairing/typed_pairing_window.hpp"

namespace velmor::reach {

// A count of running handlers with a ceiling, shared between the front door's strand and the tasks it
// starts. Safe from any thread.
class InFlightLimit {
public:
    explicit InFlightLimit(int limit = 16) : limit_(limit) {}
    // Adds one unless the ceiling is reached; false then.
    bool tryEnter();
    // One handler finished; never below zero.
    void leave();
    int count() const;
    int limit() const noexcept { return limit_; }

private:
    mutable std::mutex lock_;
    int count_ = 0;
    const int limit_;
};

class FrontPairingSocket final : public transport::PairingFrontSocket,
                                 public FrontPairingGates,
                                 public std::enable_shared_from_this<FrontPairingSocket> {
public:
    static constexpr int knockHandlerLimit = 16;

    static std::shared_ptr<FrontPairingSocket> make(asio::any_io_executor executor,
                                                    std::shared_ptr<HostAnywhere> anywhere,
                                                    std::shared_ptr<transport::TypedPairingVoruRegistering> voru);

    // Takes the open window as its own; when the front door is already open and no code is registered
    // yet, registers the window's code and returns once that attempt has returned.
    asio::awaitable<void> serve(std::shared_ptr<transport::TypedPairingWindow> window);

    asio::awaitable<void> beginPairing() override;
    asio::awaitable<std::optional<transport::PairingReplyDetails>> admitPairingPeers(
        std::vector<protocol::TypedPairing::Candidate> candidates) override;
    asio::awaitable<std::vector<protocol::ReachEndpoint>> macLANEndpoints() override;
    asio::awaitable<void> stopPairingAdmissions(std::optional<transport::PairingAdmissionID> keeping) override;
    asio::awaitable<void> bindToSession(transport::PairingAdmissionID admission) override;
    asio::awaitable<void> endPairing() override;

    // For a peer relayed through a lane of one of this socket's admissions, while its window lasts.
    asio::awaitable<std::optional<transport::TypedPairingGate>> gate(transport::PairingAdmissionID admission) override;

    const InFlightLimit& knocksInFlight() const noexcept { return *knocksInFlight_; }
    // The front door this socket paired on, and its generation; none before it began or without a door.
    asio::awaitable<std::pair<std::shared_ptr<UDPFront>, std::optional<std::uint64_t>>> current();

private:
    struct Private {};

public:
    FrontPairingSocket(Private, asio::any_io_executor executor, std::shared_ptr<HostAnywhere> anywhere,
                       std::shared_ptr<transport::TypedPairingVoruRegistering> voru);

private:
    UDPFront::DatagramHandler knockHandler();
    asio::awaitable<void> answerKnock(std::vector<std::uint8_t> datagram, protocol::ReachEndpoint from);

    asio::strand<asio::any_io_executor> strand_;
    const std::shared_ptr<HostAnywhere> anywhere_;
    const std::shared_ptr<transport::TypedPairingVoruRegistering> voru_;
    const std::shared_ptr<InFlightLimit> knocksInFlight_ = std::make_shared<InFlightLimit>(knockHandlerLimit);
    support::OwnedTasks knocks_;  // the knocks being answered; the end of pairing waits for them
    std::shared_ptr<transport::TypedPairingWindow> window_;
    std::optional<protocol::TypedPairingKeys> registered_;
    std::shared_ptr<UDPFront> front_;
    std::optional<std::uint64_t> generation_;
    std::vector<transport::PairingAdmissionID> admitted_;
    bool began_ = false;
    bool ended_ = false;
};

}  // namespace velmor::reach
