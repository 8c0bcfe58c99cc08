#pragma once
// A crossed pair of transports inside one process, so that a host session and a device session can run
// against each other without a network. Sends may be cut into small chunks to exercise reassembly.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "kit/transport/core/transport.hpp"

namespace velmor::transport {

class InMemoryLink;

// One channel of the pair: reads its own stream, writes the peer channel's stream.
class InMemoryPipe final : public ByteChannel {
public:
    InMemoryPipe(ByteStream incoming, ByteStream outgoing, std::shared_ptr<InMemoryLink> link);
    // Throws TransportError once the link is closed.
    asio::awaitable<void> send(std::vector<std::uint8_t> bytes) override;
    ByteStream incoming() const override { return incoming_; }

private:
    ByteStream incoming_;
    ByteStream outgoing_;
    std::shared_ptr<InMemoryLink> link_;
};

class InMemoryTransport final : public Transport {
public:
    struct Pair {
        std::shared_ptr<InMemoryTransport> client;  // the device end
        std::shared_ptr<InMemoryTransport> host;
    };

    // `maxChunkSize` below 1 counts as 1; none sends every chunk whole.
    static Pair makePair(std::optional<IPAddress> clientAddress = std::nullopt,
                         std::optional<IPAddress> hostAddress = std::nullopt,
                         std::optional<std::ptrdiff_t> maxChunkSize = std::nullopt,
                         std::shared_ptr<VideoTransport> video = nullptr);

    std::shared_ptr<ByteChannel> control() const override { return control_; }
    std::shared_ptr<ByteChannel> input() const override { return input_; }
    std::shared_ptr<VideoTransport> video() const override { return video_; }
    std::optional<IPAddress> remoteAddress() const override { return remoteAddress_; }
    // Records the first reason given at this end and ends the whole link: both ends' incoming streams
    // deliver what is queued and then end normally.
    asio::awaitable<void> close(TransportCloseReason reason) override;

    // This end's own reason; closing the other end does not set it.
    std::optional<TransportCloseReason> closeReason() const;
    // Whether the link is closed, by either end.
    bool isClosed() const;

    InMemoryTransport(std::shared_ptr<InMemoryPipe> control, std::shared_ptr<InMemoryPipe> input,
                      std::shared_ptr<VideoTransport> video, std::optional<IPAddress> remoteAddress,
                      std::shared_ptr<InMemoryLink> link);

private:
    std::shared_ptr<InMemoryPipe> control_;
    std::shared_ptr<InMemoryPipe> input_;
    std::shared_ptr<VideoTransport> video_;
    std::optional<IPAddress> remoteAddress_;
    std::shared_ptr<InMemoryLink> link_;
    mutable std::mutex mutex_;
    std::optional<TransportCloseReason> ownReason_;
};

}  // namespace velmor::transport
