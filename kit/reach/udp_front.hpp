#pragma once
// The host's one public UDP port for reach from anywhere. It reads every datagram on IPv4 and IPv6, hands
// each with its source and the time to its FrontRouter and carries out the actions: lanes relay admitted
// traffic through loopback sockets into the inner QUIC listener (or a session's video port) and back out,
// replies leave from the local address the request arrived at, punches go out in three waves, and
// rendezvous, reflector, admission and pairing-knock datagrams go to the handlers the owner installs.
// Everything runs on one strand; it never logs, it counts.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "kit/reach/front_router.hpp"
#include "kit/reach/front_socket.hpp"

namespace velmor::reach {

// The front door's counts; the drop tables print their case names.
struct FrontCounters {
    std::uint64_t received = 0;          // datagrams read from the public sockets
    std::uint64_t forwardedIn = 0;       // datagrams written into a lane
    std::uint64_t forwardedOut = 0;      // datagrams relayed from a lane out through the public port
    std::uint64_t consumed = 0;          // the router's
    std::uint64_t punchesSent = 0;       // one per endpoint per wave
    std::uint64_t sendFailures = 0;      // replies, punches, lane writes, relays out, lanes that failed to open
    std::uint64_t unreadableSource = 0;  // datagrams whose source address did not decode
    FrontRouter::Drops front;
    KnockGate::Drops knock;
    MoveGate::Drops move;
    std::uint64_t ignoredCandidates = 0;
    std::uint64_t openLanes = 0;  // lane sockets at the last publication
    std::uint64_t admitted = 0;   // the router's admissions at the last publication

    std::uint64_t dropped() const noexcept { return front.total() + knock.total() + move.total(); }
    friend bool operator==(const FrontCounters&, const FrontCounters&) = default;
};

class UDPFront : public std::enable_shared_from_this<UDPFront> {
public:
    struct Configuration {
        std::uint16_t port = 0;      // 0: the system chooses
        std::uint16_t quicPort = 0;  // the inner QUIC listener's loopback port
        bool bindsIPv6 = true;
        bool loopbackOnly = false;  // 127.0.0.1 and ::1 instead of the wildcard addresses
        std::function<ReachNow()> now = &ReachNow::current;
    };

    // What stands behind an inner QUIC connection, by the loopback port it comes from.
    struct InnerPeer {
        enum class Kind : std::uint8_t { pairing, device, pairingEnded, unknown };
        Kind kind = Kind::unknown;
        std::optional<PairingAdmissionID> admission;  // for `pairing`
        std::optional<protocol::ReachEndpoint> source;  // the public endpoint the lane relays, when it has one
        friend bool operator==(const InnerPeer&, const InnerPeer&) = default;
    };

    using DatagramHandler = std::function<void(std::span<const std::uint8_t>, const protocol::ReachEndpoint&)>;
    using AdmittedHandler = std::function<void(const transport::DeviceID&, bool ipv4Only)>;
    using LaneOfPort = std::pair<LaneNumber, std::optional<transport::DeviceID>>;

    static constexpr std::size_t drainLimit = 256;
    static constexpr int publicBufferBytes = 4 * 1024 * 1024;
    static constexpr int laneBufferBytes = 1024 * 1024;

    // Opens the public sockets (IPv4, then IPv6-only on the same port unless that fails silently), starts
    // reading and the 1 s expiry timer. Without a router it makes one with a random cookie key. Throws
    // FrontSocket::Failure when the IPv4 socket cannot be made or bound.
    static std::shared_ptr<UDPFront> open(const asio::any_io_executor& executor, Configuration configuration,
                                          std::optional<FrontRouter> router = std::nullopt);
    ~UDPFront();
    UDPFront(const UDPFront&) = delete;
    UDPFront& operator=(const UDPFront&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // Whether the IPv6 socket opened; without it no IPv6 endpoint should be offered.
    bool hasIPv6() const noexcept { return hasIPv6_; }
    // The last published counters; any thread.
    FrontCounters counters() const;
    const asio::strand<asio::any_io_executor>& strand() const noexcept { return strand_; }

    // Queued on the strand; they return at once and take effect in call order.
    void send(std::vector<std::uint8_t> bytes, const protocol::ReachEndpoint& to);
    void setVoruEndpoints(std::unordered_set<protocol::ReachEndpoint> endpoints);
    void setRelayAddresses(std::unordered_set<protocol::ReachAddress> addresses);
    void setReplyBuilder(FrontRouter::ReplyBuilder builder);
    void setDevices(std::map<transport::DeviceID, protocol::ReachKey> devices);
    void setVideoTarget(const SessionID& sessionID, std::optional<std::uint16_t> port);
    void unbind(const SessionID& sessionID);
    void forget(const transport::DeviceID& device);
    void closePairingLane(LaneNumber lane);

    // Run on the strand and awaited; never from the strand itself (a handler hands the work to its owner).
    asio::awaitable<std::optional<LaneOfPort>> lane(std::uint16_t innerPort);
    asio::awaitable<bool> bind(LaneNumber lane, protocol::MoveToken token, transport::DeviceID device);
    asio::awaitable<void> stop();
    asio::awaitable<std::uint64_t> beginPairing(DatagramHandler onKnock);
    asio::awaitable<std::optional<FrontRouter::PairingAdmitted>> admitPairing(
        std::vector<protocol::TypedPairing::Candidate> candidates, std::uint64_t generation);
    asio::awaitable<void> stopPairing(std::optional<PairingAdmissionID> keeping, std::uint64_t generation);
    asio::awaitable<void> bindPairing(PairingAdmissionID admission, bool untilClosed);
    asio::awaitable<void> endPairing(std::uint64_t generation);
    asio::awaitable<InnerPeer> innerPeer(std::uint16_t innerPort);
    // Device traffic stops (no keys, no reply builder, device admissions and lanes closed); pairing traffic
    // carries on. Gives whether what remains needs IPv4.
    asio::awaitable<bool> keepOnlyPairing();

    // Handlers, replaced under a lock from any thread and called on the strand outside it; none removes.
    void onStun(DatagramHandler handler);
    void onVoru(DatagramHandler handler);
    void onAdmitted(AdmittedHandler handler);

private:
    struct LaneSocket {
        std::unique_ptr<FrontSocket> socket;
        std::uint16_t target = 0;
        int publicFD = -1;
        std::optional<protocol::ReachAddress> localAddress;
        std::uint16_t innerPort = 0;
    };
    struct Handlers {
        DatagramHandler stun;
        DatagramHandler voru;
        AdmittedHandler admitted;
        std::map<std::uint64_t, DatagramHandler> pairingKnocks;
    };
    // The datagram being drained: where it came in.
    struct Arrival {
        std::span<const std::uint8_t> payload;
        int publicFD = -1;
        std::optional<protocol::ReachAddress> localAddress;
    };

    UDPFront(const asio::any_io_executor& executor, Configuration configuration, FrontRouter router);
    void openSockets();
    void waitPublic(std::size_t index);
    void drainPublic(std::size_t index);
    void waitLane(LaneNumber lane);
    void drainLane(LaneNumber lane);
    void armTimer();
    void execute(const FrontActions& actions, const Arrival* arrival);
    bool openLane(LaneNumber lane, std::uint16_t target, int publicFD);
    void closeLaneSocket(LaneNumber lane);
    void punchWaves(std::vector<protocol::ReachEndpoint> endpoints);
    int publicFor(const protocol::ReachEndpoint& to, int preferredFD);
    void publish();
    void stopNow();
    Handlers handlers() const;

    template <class F>
    auto onQueue(F body) -> asio::awaitable<decltype(body())>;

    asio::strand<asio::any_io_executor> strand_;
    Configuration configuration_;
    FrontRouter router_;
    std::vector<std::unique_ptr<FrontSocket>> publicSockets_;
    std::uint16_t port_ = 0;
    bool hasIPv6_ = false;
    std::map<LaneNumber, LaneSocket> laneSockets_;
    std::unordered_map<std::uint16_t, LaneNumber> laneByInnerPort_;
    asio::steady_timer timer_;
    bool stopped_ = false;
    FrontCounters tally_;
    mutable std::mutex snapshotLock_;
    FrontCounters snapshot_;
    mutable std::mutex handlerLock_;
    Handlers handlers_;
    std::vector<std::uint8_t> buffer_;
    FrontActions actions_;
};

}  // namespace velmor::reach
