#pragma once
// The device's own UDP front for dialing a host from away. The device's QUIC client and video socket talk
// to two loopback ports of the front; the front carries their datagrams out through its public sockets to
// whichever raced target answers best, carries the host's datagrams back, absorbs punches, answers the
// host's move challenges and sends signed moves so the host follows the device to a new address, and hands
// datagrams from the rendezvous endpoints to the dial engine. Socket handlers run on one strand; the
// front's state sits behind one lock so the synchronous calls (race, reserving a port) work from any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "kit/away/move_sender.hpp"
#include "kit/away/remote_types.hpp"
#include "kit/reach/front_socket.hpp"
#include "kit/reach/reach_now.hpp"

namespace velmor::away {

class ClientFront : public RemoteDatagramIO, public std::enable_shared_from_this<ClientFront> {
public:
    struct Configuration {
        bool loopbackOnly = false;              // public IPv4 sockets on 127.0.0.1, no IPv6 sockets
        std::optional<unsigned> interfaceIndex;  // bind every public socket to this interface
        std::function<reach::ReachNow()> now = &reach::ReachNow::current;
        // How a datagram leaves a public socket; true when the send went out.
        std::function<bool(int fd, std::span<const std::uint8_t>, const ReachEndpoint&)> send = defaultSend;
        std::chrono::nanoseconds tickInterval = std::chrono::seconds(1);  // the move tick

        static bool defaultSend(int fd, std::span<const std::uint8_t> bytes, const ReachEndpoint& to);
    };

    static constexpr int bufferBytes = 4 * 1024 * 1024;
    static constexpr std::size_t drainLimit = 256;
    static constexpr std::size_t maxHeld = 32;
    static constexpr std::chrono::milliseconds holdDelay{100};

    // Opens both sides; throws reach::FrontSocket::Failure of the first socket that cannot be opened.
    static std::shared_ptr<ClientFront> open(const asio::any_io_executor& executor, Configuration configuration);
    ~ClientFront() override;
    ClientFront(const ClientFront&) = delete;
    ClientFront& operator=(const ClientFront&) = delete;

    std::uint16_t quicLoopbackPort() const noexcept { return quicLoopbackPort_; }
    std::uint16_t videoLoopbackPort() const noexcept { return videoLoopbackPort_; }

    // RemoteDatagramIO.
    std::uint16_t localPort(KnockCandidate::Kind kind) override;
    void send(Bytes bytes, KnockCandidate::Kind from, const ReachEndpoint& to) override;
    void setReceiver(Receiver receiver) override;
    bool supportsIPv6() const override { return supportsIPv6_; }

    void setVoruEndpoints(std::unordered_set<ReachEndpoint> endpoints);
    // Starts a new race over the targets, best first, and gives the loopback port the local QUIC client
    // must bind to; nothing when no port could be reserved or the front is stopped.
    std::optional<std::uint16_t> race(std::vector<RemoteTarget> targets);
    // Reserves the video client's port the same way.
    std::optional<std::uint16_t> reserveVideoPort();
    // How many hold timers have run out so far, whether or not their hold still stood (for tests).
    std::uint64_t holdTimersRunOut() const;
    std::optional<RemoteTarget> current() const;
    // A new move sender over the host's token, then one move on the video and one on the QUIC channel.
    void setMoveToken(protocol::MoveToken token);
    // One move on the video channel, then one on the QUIC channel; true when both went out.
    bool networkChanged();
    // Final: nothing is sent or handled afterwards and the sockets close on the front's strand; later
    // calls do nothing.
    void stop();
    // The move tick, which the timer runs every tickInterval: a silent channel gets a move every second,
    // a busy one every 15 s.
    void tick();

    ClientFront(const asio::any_io_executor& executor, Configuration configuration);

private:
    using Kind = KnockCandidate::Kind;
    struct Side {
        std::unique_ptr<reach::FrontSocket> v4;
        std::unique_ptr<reach::FrontSocket> v6;
        std::unique_ptr<reach::FrontSocket> inner;
    };
    struct Held {
        std::uint64_t id = 0;
        RemoteTarget target;
        std::size_t rank = 0;
        std::vector<Bytes> datagrams;
    };
    // Work found under the lock and done after it: deliveries to the receiver.
    using Deliveries = std::vector<RemoteDatagram>;

    void openSides();
    void waitOn(reach::FrontSocket* socket, Kind kind, bool isInner);
    void drainPublic(reach::FrontSocket* socket, Kind kind);
    void drainInner(Kind kind);
    void inbound(std::span<const std::uint8_t> bytes, const ReachEndpoint& source, Kind kind, std::uint64_t now,
                 Deliveries& deliveries);
    bool consider(std::size_t rank, std::span<const std::uint8_t> datagram, std::uint64_t now);
    void settle(std::uint64_t id);
    std::optional<std::uint16_t> reserve(Kind kind);
    bool sendMove(Kind kind, std::uint64_t now);
    bool sendPublic(Kind kind, std::span<const std::uint8_t> bytes, const ReachEndpoint& to);
    void forwardInner(Kind kind, std::span<const std::uint8_t> bytes);
    void armTick();
    void closeSockets();
    Side& side(Kind kind) { return kind == Kind::quic ? quic_ : video_; }
    std::uint64_t nowMillis() const { return configuration_.now().uptimeMillis; }

    asio::strand<asio::any_io_executor> strand_;
    Configuration configuration_;
    std::uint16_t quicLoopbackPort_ = 0;
    std::uint16_t videoLoopbackPort_ = 0;
    bool supportsIPv6_ = false;
    Side quic_;
    Side video_;
    asio::steady_timer tickTimer_;
    std::vector<std::uint8_t> buffer_;  // used only on the strand

    mutable std::mutex mutex_;  // everything below
    std::map<Kind, std::uint16_t> innerPeers_;
    std::unordered_set<ReachEndpoint> meets_;
    std::vector<RemoteTarget> racing_;
    std::optional<Held> held_;
    std::uint64_t holds_ = 0;
    std::uint64_t holdTimersRunOut_ = 0;
    std::optional<RemoteTarget> target_;
    std::optional<MoveSender> mover_;
    std::map<Kind, std::uint64_t> lastInbound_;
    std::map<Kind, std::uint64_t> lastMove_;
    bool isStopped_ = false;

    mutable std::mutex receiverMutex_;
    Receiver receiver_;
};

}  // namespace velmor::away
