#pragma once
// The ByteChannel of one bidirectional QUIC stream: received bytes as a stream of chunks, and sends that
// return once the stream has taken the bytes.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/steady_timer.hpp>

#include "kit/transport/quic/quic_engine.hpp"
#include "kit/transport/core/transport.hpp"

namespace velmor::transport::quic {

// One engine read or write as an awaitable; must run on the connection's strand.
struct ReadResult {
    std::error_code ec;
    std::vector<std::uint8_t> bytes;
    bool fin = false;
};
asio::awaitable<ReadResult> readFromStream(std::shared_ptr<QuicConnection> connection, std::int64_t id,
                                           std::size_t max);
asio::awaitable<std::error_code> writeToStream(std::shared_ptr<QuicConnection> connection, std::int64_t id,
                                               std::vector<std::uint8_t> bytes, bool fin);

class QUICByteChannel final : public ByteChannel, public std::enable_shared_from_this<QUICByteChannel> {
public:
    // The first byte a device writes on each stream; it also fixes the stream's identifier.
    enum class Kind : std::uint8_t { control = 0x00, input = 0x01 };
    static constexpr std::size_t maxChunk = 65536;
    // How many received chunks may wait for the reader before the channel stops taking bytes from the
    // stream (and so stops giving the peer credit).
    static constexpr std::size_t maxWaitingChunks = 4;

    // The stream must be open and its marker already handled. onPeerEnd runs once when the peer ends its
    // side or the stream fails; it may run on any thread.
    static std::shared_ptr<QUICByteChannel> make(std::shared_ptr<QuicConnection> connection, std::int64_t streamId,
                                                 std::function<void()> onPeerEnd);

    // An empty chunk returns at once. Throws TransportError after abort(), std::system_error when the link
    // failed. Cancelling the caller does not abandon the send.
    asio::awaitable<void> send(std::vector<std::uint8_t> bytes) override;
    ByteStream incoming() const override { return incoming_; }

    // Cuts off every pending and later send (TransportError) and ends incoming normally; a reading that
    // waits for the reader to catch up ends at once. Used by the transport's close.
    void abort();
    bool isAborted() const;
    std::int64_t streamId() const noexcept { return streamId_; }

    QUICByteChannel(std::shared_ptr<QuicConnection> connection, std::int64_t streamId, std::function<void()> onPeerEnd);

private:
    asio::awaitable<void> pump();
    asio::awaitable<void> sendOnStrand(std::vector<std::uint8_t> bytes);
    void peerEnded();

    std::shared_ptr<QuicConnection> connection_;
    std::int64_t streamId_;
    std::function<void()> onPeerEnd_;
    ByteStream incoming_;
    mutable std::mutex mutex_;
    bool aborted_ = false;
    bool ended_ = false;
    // The reading's wait while the reader is behind; on the connection's strand, cancelled by abort().
    asio::steady_timer backoff_;
};

}  // namespace velmor::transport::quic
