#pragma once
// The Transport of one QUIC connection: control on stream 0, input on stream 4, the peer's address, UDP
// port and interface, and a close that ends both streams politely. It never closes the connection itself:
// it fires `released` when its creator may let the connection go.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kit/transport/quic/quic_byte_channel.hpp"
#include "kit/transport/quic/quic_support.hpp"
#include "kit/transport/core/transport.hpp"

namespace velmor::transport::quic {

class QUICTransport final : public Transport,
                            public RemotePortReporting,
                            public std::enable_shared_from_this<QUICTransport> {
public:
    using OnClose = std::function<void(QUICTransport&)>;

    struct Parts {
        std::shared_ptr<QuicConnection> connection;
        std::int64_t controlStream = 0;
        std::int64_t inputStream = 4;
        std::optional<IPAddress> remoteAddress;
        std::shared_ptr<Signal> peerGone;
        std::shared_ptr<Signal> released;
        std::chrono::nanoseconds closeLinger = std::chrono::milliseconds(500);
        std::optional<std::uint16_t> remotePort;
        std::optional<NetworkInterface> remoteInterface;
    };
    static std::shared_ptr<QUICTransport> make(Parts parts);
    ~QUICTransport() override;

    std::shared_ptr<ByteChannel> control() const override { return controlChannel_; }
    std::shared_ptr<ByteChannel> input() const override { return inputChannel_; }
    std::optional<IPAddress> remoteAddress() const override;
    std::optional<IPAddress> sourceAddress() const override;
    std::optional<NetworkInterface> remoteInterface() const override { return remoteInterface_; }
    // The peer's UDP port, as the reach code asks any transport; none for a dialed transport.
    std::optional<std::uint16_t> remotePort() const override { return remotePort_; }
    std::optional<TransportCloseReason> closeReason() const;

    // Returns once the close has started; the first reason is kept. After it both channels are cut off,
    // the peer sees both streams end, and `released` fires when the peer is gone or closeLinger passed.
    asio::awaitable<void> close(TransportCloseReason reason) override;
    // Returns when `released` has fired: the peer left or the close's linger passed.
    asio::awaitable<void> letGo() override;

    void setRemoteAddress(const IPAddress& address);
    // The public address of a peer that a relay hands to this connection over loopback.
    void setRelayedSource(const IPAddress& address);
    void setOnClose(OnClose handler);

    const std::shared_ptr<QUICByteChannel>& controlChannel() const noexcept { return controlChannel_; }
    const std::shared_ptr<QUICByteChannel>& inputChannel() const noexcept { return inputChannel_; }
    const std::shared_ptr<Signal>& released() const noexcept { return released_; }
    const std::shared_ptr<Signal>& peerGone() const noexcept { return peerGone_; }
    const std::shared_ptr<Signal>& controlEnded() const noexcept { return controlEnded_; }

    explicit QUICTransport(Parts parts);

private:
    std::shared_ptr<QuicConnection> connection_;
    std::shared_ptr<Signal> controlEnded_;
    std::shared_ptr<Signal> peerGone_;
    std::shared_ptr<Signal> released_;
    std::shared_ptr<QUICByteChannel> controlChannel_;
    std::shared_ptr<QUICByteChannel> inputChannel_;
    std::chrono::nanoseconds closeLinger_;
    std::optional<std::uint16_t> remotePort_;
    std::optional<NetworkInterface> remoteInterface_;
    mutable std::mutex stateMutex_;
    std::optional<IPAddress> remoteAddress_;
    std::optional<IPAddress> relayedSource_;
    std::optional<TransportCloseReason> closeReason_;
    mutable std::mutex onCloseMutex_;
    OnClose onClose_;
};

}  // namespace velmor::transport::quic
