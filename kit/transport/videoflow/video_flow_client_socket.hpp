#pragma once
// The device end of one sealed UDP video flow: a UDP socket connected to the host's flow port that opens
// the path with sealed hellos, answers the host's sealed path challenges, and passes every other
// datagram on unopened. Hellos and challenge answers are the only datagrams it sends.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/video_datagram_sealer.hpp"
#include "kit/protocol/video_flow_messages.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/core/transport.hpp"
#include "kit/transport/videoflow/video_flow_support.hpp"

namespace velmor::transport::videoflow {

class VideoFlowClientSocket : public std::enable_shared_from_this<VideoFlowClientSocket> {
public:
    using Datagrams = support::EventStream<std::vector<std::uint8_t>>;

    // The pauses after the first two hellos; the hello interval follows.
    static constexpr std::array<std::chrono::milliseconds, 2> openingDelays{std::chrono::milliseconds(20),
                                                                            std::chrono::milliseconds(60)};
    static constexpr std::size_t datagramCapacity = 2048;
    static constexpr std::size_t maxDatagramLength = 1200;
    // Receive buffer asked of the kernel: a full-screen change arrives as a burst of up to a hundred
    // datagrams or more, about what the kernel's default buffer holds. The kernel grants at most its maximum.
    static constexpr int receiveBufferSize = 2 * 1024 * 1024;

    // Nothing is sent or received before start(). `port` replaces the offer's port; `localPort` binds the
    // socket to 127.0.0.1 at that port. Throws VideoFlowSocketError: addressNotAllowed when the policy
    // refuses the host or no endpoint can be made for it, bindFailed for local port 0.
    static std::shared_ptr<VideoFlowClientSocket> make(asio::any_io_executor executor,
                                                       const protocol::VideoFlowOffer& offer, const IPAddress& host,
                                                       std::optional<std::uint16_t> port,
                                                       std::optional<std::uint16_t> localPort,
                                                       std::optional<NetworkInterface> interface,
                                                       const AddressPolicy& addressPolicy,
                                                       std::chrono::nanoseconds helloInterval,
                                                       support::Sleep sleep = {});
    ~VideoFlowClientSocket();

    VideoFlowClientSocket(const VideoFlowClientSocket&) = delete;
    VideoFlowClientSocket& operator=(const VideoFlowClientSocket&) = delete;

    // Binds and connects the socket, then starts receiving and the hellos. Once only.
    void start();
    // The receive buffer the kernel granted; 0 before start().
    int grantedReceiveBuffer() const;
    // Closes without recording a failure. Safe from any thread; the first close wins.
    void close();

    // Every received datagram that is not a path challenge; keeps the newest 2048. One reader.
    Datagrams datagrams() const { return datagrams_; }
    std::int64_t hellosSent() const;
    std::int64_t challengesAnswered() const;
    // Receive errors the flow went on after (ICMP errors on the connected socket).
    std::int64_t receiveErrorsPassed() const;
    std::optional<VideoFlowSocketError::Kind> failure() const;
    bool isClosed() const;
    bool isPinned() const noexcept { return localPort_.has_value(); }
    const asio::ip::udp::endpoint& remoteEndpoint() const noexcept { return remote_; }
    // The bound local endpoint once started.
    std::optional<asio::ip::udp::endpoint> localEndpoint() const;

    // What a failed setup or receive means for the socket: close with a failure, close without one, or go on.
    struct StateOutcome {
        enum class Kind : std::uint8_t { none, close };
        Kind kind = Kind::none;
        std::optional<VideoFlowSocketError::Kind> failure;
        friend bool operator==(const StateOutcome&, const StateOutcome&) = default;
    };
    // The outcome of a failed bind or connect.
    static StateOutcome setupOutcome(const std::error_code& error);
    // The outcome of a failed receive; ICMP errors reported on a connected socket are transient.
    static StateOutcome receiveOutcome(const std::error_code& error);

    struct Private;
    VideoFlowClientSocket(Private, asio::any_io_executor executor, const protocol::VideoFlowOffer& offer,
                          asio::ip::udp::endpoint remote, std::optional<std::uint16_t> localPort,
                          std::chrono::nanoseconds helloInterval, support::Sleep sleep);

private:
    struct State {
        State(const protocol::VideoFlowOffer& offer);
        protocol::VideoDatagramSealer sealer;
        protocol::VideoDatagramOpener challenges;
        bool isClosed = false;
        std::optional<VideoFlowSocketError::Kind> failure;
        std::int64_t hellosSent = 0;
        std::int64_t challengesAnswered = 0;
        std::int64_t receiveErrorsPassed = 0;
    };
    struct Receive;

    void raiseReceiveBuffer();
    void armReceive();
    void received(std::span<const std::uint8_t> datagram);
    std::optional<std::vector<std::uint8_t>> response(std::span<const std::uint8_t> datagram);
    void close(std::optional<VideoFlowSocketError::Kind> failure);
    static asio::awaitable<void> helloLoop(std::weak_ptr<VideoFlowClientSocket> weak, support::Sleep sleep,
                                           std::chrono::nanoseconds helloInterval);
    void sendNow(std::span<const std::uint8_t> datagram);

    asio::strand<asio::any_io_executor> strand_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint remote_;
    std::optional<std::uint16_t> localPort_;
    std::chrono::nanoseconds helloInterval_;
    support::Sleep sleep_;
    Datagrams datagrams_;
    std::shared_ptr<Receive> receive_;
    std::shared_ptr<asio::cancellation_signal> helloCancel_ = std::make_shared<asio::cancellation_signal>();

    mutable std::mutex mutex_;
    State state_;
    bool started_ = false;
    std::optional<asio::ip::udp::endpoint> local_;
    std::atomic<int> granted_{0};
    // Guards the descriptor's setup (on the caller's thread) against its closing (on the strand).
    std::mutex descriptorMutex_;
};

}  // namespace velmor::transport::videoflow
