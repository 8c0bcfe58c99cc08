/*
 * Carries bytes between two transport ends through four streams, one for each direction of the
 * control and input channels. A pipe's send goes through the link both ends share, which cuts the
 * bytes if asked and pushes them to the stream the peer pipe reads. Closing either end finishes
 * all four streams, while the close reason stays with the end that gave it.
 */
#include "kit/transport/core/in_memory_transport.hpp"

#include <algorithm>
#include <array>

namespace velmor::transport {

// State shared by both ends: the cut size, the four streams and whether the link is closed. Its lock
// serialises sends and close, so chunks of concurrent sends never interleave and none follows a close.
class InMemoryLink {
public:
    InMemoryLink(std::optional<std::size_t> maxChunkSize, std::array<ByteStream, 4> streams)
        : maxChunkSize_(maxChunkSize), streams_(std::move(streams)) {}

    void send(ByteStream& outgoing, std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        if (closed_) throw TransportError(TransportError::Kind::closed);
        // Bytes that fit go out as one chunk. This branch also forwards an empty vector, for which
        // the loop below would push nothing.
        if (!maxChunkSize_ || bytes.size() <= *maxChunkSize_) {
            outgoing.push(std::move(bytes));
            return;
        }
        // With a limit of 4, 10 bytes leave as chunks of 4, 4 and 2. A limit of 0 would never
        // advance, so makePair raises it to at least 1.
        for (std::size_t at = 0; at < bytes.size(); at += *maxChunkSize_) {
            const auto end = std::min(bytes.size(), at + *maxChunkSize_);
            outgoing.push(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                    bytes.begin() + static_cast<std::ptrdiff_t>(end)));
        }
    }

    void close() {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        for (auto& s : streams_) s.finish();
    }

    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::size_t> maxChunkSize_;
    std::array<ByteStream, 4> streams_;
    bool closed_ = false;
};

InMemoryPipe::InMemoryPipe(ByteStream incoming, ByteStream outgoing, std::shared_ptr<InMemoryLink> link)
    : incoming_(std::move(incoming)), outgoing_(std::move(outgoing)), link_(std::move(link)) {}

asio::awaitable<void> InMemoryPipe::send(std::vector<std::uint8_t> bytes) {
    // Runs only once the returned awaitable is awaited or spawned, and a closed link's
    // TransportError then reaches the awaiter.
    link_->send(outgoing_, std::move(bytes));
    co_return;
}

InMemoryTransport::InMemoryTransport(std::shared_ptr<InMemoryPipe> control, std::shared_ptr<InMemoryPipe> input,
                                     std::shared_ptr<VideoTransport> video, std::optional<IPAddress> remoteAddress,
                                     std::shared_ptr<InMemoryLink> link)
    : control_(std::move(control)),
      input_(std::move(input)),
      video_(std::move(video)),
      remoteAddress_(remoteAddress),
      link_(std::move(link)) {}

InMemoryTransport::Pair InMemoryTransport::makePair(std::optional<IPAddress> clientAddress,
                                                    std::optional<IPAddress> hostAddress,
                                                    std::optional<std::ptrdiff_t> maxChunkSize,
                                                    std::shared_ptr<VideoTransport> video) {
    ByteStream a, b, c, d;  // client control -> host, client input -> host, host control -> client, host input -> client
    std::optional<std::size_t> chunk;
    // The clamp comes before the cast, because -1 converted to an unsigned size would become a
    // huge limit.
    if (maxChunkSize) chunk = static_cast<std::size_t>(std::max<std::ptrdiff_t>(*maxChunkSize, 1));
    auto link = std::make_shared<InMemoryLink>(chunk, std::array<ByteStream, 4>{a, b, c, d});

    // The streams are crossed: the client's control pipe reads c and writes a, the host's reads a
    // and writes c. The addresses cross too, as each end reports its peer's.
    auto client = std::make_shared<InMemoryTransport>(std::make_shared<InMemoryPipe>(c, a, link),
                                                      std::make_shared<InMemoryPipe>(d, b, link), video, hostAddress,
                                                      link);
    auto host = std::make_shared<InMemoryTransport>(std::make_shared<InMemoryPipe>(a, c, link),
                                                    std::make_shared<InMemoryPipe>(b, d, link), video, clientAddress,
                                                    link);
    return {std::move(client), std::move(host)};
}

asio::awaitable<void> InMemoryTransport::close(TransportCloseReason reason) {
    {
        // The reason is stored before the link closes, and this lock is released first, so the two
        // mutexes are never held together here.
        std::lock_guard lock(mutex_);
        if (!ownReason_) ownReason_ = reason;
    }
    link_->close();
    co_return;
}

std::optional<TransportCloseReason> InMemoryTransport::closeReason() const {
    std::lock_guard lock(mutex_);
    return ownReason_;
}

bool InMemoryTransport::isClosed() const { return link_->isClosed(); }

}  // namespace velmor::transport
