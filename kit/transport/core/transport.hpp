#pragma once
// What the session layer is handed instead of the network: two ordered byte channels, the peer's
// address, and a close that records why the link ended. The QUIC transport and the in-memory pair
// implement it.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/support/event_stream.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/support/error.hpp"

namespace velmor::transport {

// Why a transport was closed. The case order is fixed.
enum class TransportCloseReason : std::uint8_t {
    normal,
    addressRejected,
    versionMismatch,
    authenticationFailed,
    protocolViolation,
    revoked,
    failure,
};
std::string_view name(TransportCloseReason reason) noexcept;

// The channel or link is closed.
class TransportError : public support::Error {
public:
    enum class Kind : std::uint8_t { closed };
    explicit TransportError(Kind kind = Kind::closed) : support::Error("closed"), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    friend bool operator==(const TransportError& a, const TransportError& b) noexcept { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

using ByteStream = support::EventStream<std::vector<std::uint8_t>>;

// One ordered, reliable byte stream. Chunk boundaries carry no meaning in either direction.
class ByteChannel {
public:
    virtual ~ByteChannel() = default;
    // Returns once the transport has taken the bytes; throws when the channel can no longer send.
    virtual asio::awaitable<void> send(std::vector<std::uint8_t> bytes) = 0;
    // The bytes received, in order; one reader. Ends normally when the peer finishes or the link is
    // closed, and with an error when the link fails.
    virtual ByteStream incoming() const = 0;
};

// A datagram path for video, when a link has one. No transport supplies one today.
class VideoTransport {
public:
    virtual ~VideoTransport() = default;
};

// The local network interface a peer is reached through.
struct NetworkInterface {
    std::string name;
    unsigned index = 0;
    friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

// The link of one session. Used from several coroutines at once: one reader per channel, senders from
// anywhere, close from anywhere.
class Transport {
public:
    virtual ~Transport() = default;
    virtual std::shared_ptr<ByteChannel> control() const = 0;
    virtual std::shared_ptr<ByteChannel> input() const = 0;
    virtual std::shared_ptr<VideoTransport> video() const { return nullptr; }
    virtual std::optional<IPAddress> remoteAddress() const = 0;
    // Where the peer really is. For a peer relayed from away into a loopback listener this is its public
    // address while remoteAddress() stays the relay's loopback one: admission limits count by it and it is
    // the address shown for the peer.
    virtual std::optional<IPAddress> sourceAddress() const { return remoteAddress(); }
    virtual std::optional<NetworkInterface> remoteInterface() const { return std::nullopt; }
    // Ends the link; idempotent, the first reason is the one kept. Never fails.
    virtual asio::awaitable<void> close(TransportCloseReason reason) = 0;
    // Once closed, returns when the link has let go of what it holds on the network (a QUIC connection
    // stays a little to say goodbye); the owner may then stop its event loop without leaving anything
    // behind. A link that holds nothing after its close returns at once.
    virtual asio::awaitable<void> letGo() { co_return; }
};

// A transport that knows its peer's UDP port. For a transport relayed by the front door this is the inner
// loopback port of the lane that carries it.
class RemotePortReporting {
public:
    virtual ~RemotePortReporting() = default;
    virtual std::optional<std::uint16_t> remotePort() const = 0;
};

}  // namespace velmor::transport
