#pragma once
// What a listening endpoint does with a datagram before any connection state exists: only QUIC version 1
// reaches the library; a long-header datagram of another version is answered with Version Negotiation
// when it is large enough to be an Initial, and dropped otherwise; an address is proven by a stateless
// Retry token before it costs a connection, when the listener asks for that. Bytes and time in, decisions
// and datagrams out; no socket and no clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>

namespace velmor::transport::quic {

// The version and connection IDs of a datagram's first packet, as far as they can be read without keys.
struct QuicDatagramHeader {
    bool longHeader = false;
    std::uint32_t version = 0;               // long header only
    std::span<const std::uint8_t> dcid;      // short header: the first `shortDcidLength` bytes
    std::span<const std::uint8_t> scid;      // long header only
};

enum class QuicVersionVerdict : std::uint8_t {
    proceed,                // a version 1 long header, or a short header: the library may see it
    negotiateVersion,       // another version in a datagram of 1,200 bytes or more: answer with VN
    drop,                   // anything else
};

// Reads the invariant header fields (those every QUIC version shares). Nothing when the datagram is too
// short, or when a connection ID of a version 1 long header is longer than 20 bytes (other versions may
// use up to 255).
std::optional<QuicDatagramHeader> readQuicHeader(std::span<const std::uint8_t> datagram, std::size_t shortDcidLength);

// The smallest datagram a client's first Initial may travel in.
constexpr std::size_t kQuicMinInitialSize = 1200;
constexpr std::uint32_t kQuicVersion1 = 0x00000001;

QuicVersionVerdict checkVersion(const QuicDatagramHeader& header, std::size_t datagramSize);

// The Version Negotiation packet answering `header`, offering version 1 only.
std::vector<std::uint8_t> versionNegotiationFor(const QuicDatagramHeader& header, std::uint8_t random);

// How many Retry packets a listener sends. A source is an IPv4 address or an IPv6 /64 (one machine may hold
// a whole /64); inside a /64 that has spent its own budget each address gets one of its own, so that one
// device of a home network flooding from its own address does not use up its neighbours' Retries. A source
// whose budget is spent, or that finds the table of sources full, is answered from a shared bucket that
// refills evenly, so that a flood of any size is answered at the bucket's rate all through the second
// instead of exhausting a budget and leaving later devices unanswered. A Retry needs no state; what it costs
// is the CPU to seal its token (a few microseconds), which the bucket's rate bounds. Every Retry is paid for
// by the bytes received: all Retries together stay below `maxAmplification` of the Initials' bytes.
struct QuicRetryLimits {
    std::chrono::nanoseconds window = std::chrono::seconds(1);  // each source's own budget renews this often
    int perSource = 32;
    std::size_t maxTrackedSources = 4096;
    std::size_t addressesPerBusyPrefix = 64;  // addresses with a budget of their own inside one spent /64
    int sharedPerSecond = 50'000;             // about a third of a core's time at four microseconds a Retry
    int sharedBurst = 500;                    // the shared bucket's depth: 10 ms at the default rate
    double maxAmplification = 0.5;            // Retry bytes per byte of tokenless Initial received
};

// Stateless Retry: tokens sealed with a key made at start and kept in memory only, and budgets of Retry
// packets so that the endpoint cannot be made to send them without bound. A valid token is never refused
// for a budget: the budgets count Retries sent, nothing else.
class QuicRetryGate {
public:
    using Nanoseconds = std::chrono::nanoseconds;

    static constexpr Nanoseconds tokenLifetime = std::chrono::seconds(5);

    // A fresh random key.
    explicit QuicRetryGate(QuicRetryLimits limits = {});

    const QuicRetryLimits& limits() const { return limits_; }

    // The most bytes a Retry of ours takes: what each one is charged against the bytes received.
    static const std::size_t maxRetrySize;

    // Whether a Retry may be sent to `remote` now, for a tokenless Initial `receivedBytes` long; counts it
    // when it may.
    bool mayRetry(const asio::ip::udp::endpoint& remote, std::size_t receivedBytes, Nanoseconds now);

    // The Retry packet for a client Initial, with a new connection ID for the client to use; nothing when
    // it cannot be written.
    std::optional<std::vector<std::uint8_t>> retryFor(const asio::ip::udp::endpoint& remote,
                                                      std::span<const std::uint8_t> clientDcid,
                                                      std::span<const std::uint8_t> clientScid,
                                                      std::size_t newCidLength, Nanoseconds now);

    // Whether the token carried by an Initial is a Retry token of ours at all.
    static bool isRetryToken(std::span<const std::uint8_t> token);
    // The original destination connection ID sealed in a valid, fresh token for this address and
    // connection ID; nothing otherwise.
    std::optional<std::vector<std::uint8_t>> verify(std::span<const std::uint8_t> token,
                                                    const asio::ip::udp::endpoint& remote,
                                                    std::span<const std::uint8_t> dcid, Nanoseconds now) const;

private:
    struct Source {
        int used = 0;
        std::size_t addresses = 0;  // an IPv6 /64's addresses with a budget of their own
    };
    bool takeOwn(const asio::ip::udp::endpoint& remote);
    bool takeShared(Nanoseconds now);

    QuicRetryLimits limits_;
    std::array<std::uint8_t, 32> key_{};
    std::optional<Nanoseconds> windowStart_;
    // Keyed by an IPv4 address (4 bytes), an IPv6 /64 (8) or an address inside a spent /64 (16).
    std::unordered_map<std::string, Source> sources_;
    double sharedTokens_ = 0;
    std::optional<Nanoseconds> sharedAt_;
    double byteCredit_ = 0;
};

}  // namespace velmor::transport::quic
