#pragma once
// The host end of one device's video flow on the network: one UDP socket on which the device's flow
// socket sends sealed hellos and challenge answers, and through which the host's video sender sends
// sealed video and sound to the one validated peer. Each remote address and port is a "source" with an
// ID of its own; the core decides which sources to keep, what to answer and whom to adopt. Closing a
// source forgets it: its next datagram arrives as a new source.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/video_flow_messages.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/videoflow/video_flow_host_core.hpp"
#include "kit/transport/videoflow/video_flow_support.hpp"

namespace velmor::transport::videoflow {

class VideoFlowHostSocket : public std::enable_shared_from_this<VideoFlowHostSocket> {
public:
    using IsAllowed = std::function<bool(const IPAddress&)>;
    // The current address of the device's control connection, if known.
    using TrustedPeer = std::function<std::optional<IPAddress>()>;
    using Clock = std::function<FlowClock::time_point()>;

    static constexpr std::chrono::seconds defaultPeerTimeout{2};
    static constexpr std::size_t peerChangesCapacity = 8;

    // Binds a UDP socket (port 0: any) on the local address, or on every address when none is given, and
    // starts receiving on the executor. Throws VideoFlowSocketError (bindFailed).
    static std::shared_ptr<VideoFlowHostSocket> open(asio::any_io_executor executor, std::uint16_t port,
                                                     std::optional<IPAddress> localAddress, VideoFlowHostLimits limits,
                                                     TrustedPeer trustedPeer, IsAllowed isAllowed, Clock clock = {});
    // The same with the standard limits and the given peer time-out, taking the sources the policy allows.
    static std::shared_ptr<VideoFlowHostSocket> open(asio::any_io_executor executor, std::uint16_t port,
                                                     std::optional<IPAddress> localAddress,
                                                     const AddressPolicy& addressPolicy,
                                                     std::chrono::nanoseconds peerTimeout, TrustedPeer trustedPeer,
                                                     Clock clock = {});
    ~VideoFlowHostSocket();

    VideoFlowHostSocket(const VideoFlowHostSocket&) = delete;
    VideoFlowHostSocket& operator=(const VideoFlowHostSocket&) = delete;

    // What the host connection offers the device: flow ID, bound port and key.
    protocol::VideoFlowOffer offer() const;
    std::uint16_t port() const;
    // The current peer: none when closed, never adopted, or its last hello is older than the peer time-out.
    std::optional<IPAddress> peerAddress() const;
    VideoFlowHostStats stats() const;
    // Sends one sealed datagram to the current peer without waiting; true when the system took it. A
    // datagram the system could not take at once (a full send buffer) is counted in wouldBlockCount().
    // Safe from any thread.
    bool send(std::span<const std::uint8_t> datagram);
    std::int64_t wouldBlockCount() const noexcept { return wouldBlock_.load(std::memory_order_relaxed); }
    // For good; later calls do nothing. Safe from any thread.
    void close();
    bool isClosed() const;
    // The address of every adopted peer; keeps the newest 8 and ends when the socket closes.
    support::EventStream<IPAddress> peerChanges() const { return peerChanges_; }

    struct Private;
    VideoFlowHostSocket(Private, asio::any_io_executor executor, VideoFlowHostLimits limits, TrustedPeer trustedPeer,
                        IsAllowed isAllowed, Clock clock);

private:
    struct State {
        explicit State(VideoFlowHostCore c) : core(std::move(c)) {}
        VideoFlowHostCore core;
        std::uint16_t port = 0;
        std::unordered_map<VideoFlowHostCore::SourceID, asio::ip::udp::endpoint> connections;
        std::map<asio::ip::udp::endpoint, VideoFlowHostCore::SourceID> sources;
        VideoFlowHostCore::SourceID nextID = 0;
        bool isClosed = false;
    };
    struct Receive;

    void bind(std::uint16_t port, const std::optional<IPAddress>& localAddress);
    void armReceive();
    void received(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram);
    // Takes sources out of the table; the caller holds the lock.
    void takeOut(const std::vector<VideoFlowHostCore::SourceID>& ids);
    void sendTo(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram);

    asio::strand<asio::any_io_executor> strand_;
    asio::ip::udp::socket socket_;
    protocol::VideoFlowKey key_;
    std::uint32_t flowID_;
    IsAllowed isAllowed_;
    TrustedPeer trustedPeer_;
    Clock clock_;
    support::EventStream<IPAddress> peerChanges_;
    std::atomic<std::int64_t> wouldBlock_{0};

    mutable std::mutex mutex_;
    State state_;
    // Sends on the descriptor from any thread hold it shared; closing the descriptor holds it alone.
    mutable std::shared_mutex descriptorMutex_;
    std::shared_ptr<Receive> receive_;
};

}  // namespace velmor::transport::videoflow
