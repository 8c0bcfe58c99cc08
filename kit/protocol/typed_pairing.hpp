#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/router_kind.hpp"

namespace velmor::protocol {

class ByteReader;
class ByteWriter;

// The values a pairing knock and its reply carry: endpoints, candidate kinds and origins.
struct TypedPairing {
    using RouterKind = velmor::protocol::RouterKind;

    enum class CandidateKind : std::uint8_t { quic = 1, video = 2 };
    enum class MacCandidateOrigin : std::uint8_t { ipv6 = 1, routerMapping = 2, reflected = 3, lan = 4 };
    static std::optional<CandidateKind> candidateKindFromRaw(std::uint8_t raw) noexcept;
    static std::optional<MacCandidateOrigin> originFromRaw(std::uint8_t raw) noexcept;

    // An address (4 bytes, or 16 that are not IPv4-mapped) with a non-zero port. Prints as
    // "Endpoint(redacted)".
    class Endpoint {
    public:
        // Nothing for port 0, another address length, or an IPv4-mapped 16-byte address.
        static std::optional<Endpoint> make(std::span<const std::uint8_t> address, std::uint16_t port) noexcept;
        // As `make`, but an IPv4-mapped source address becomes its IPv4 form.
        static std::optional<Endpoint> normalizingSource(std::span<const std::uint8_t> address,
                                                         std::uint16_t port) noexcept;
        explicit Endpoint(const ReachEndpoint& endpoint) noexcept : endpoint_(endpoint) {}

        // Family byte, address, port. Throws ProtocolError: "family" for a family other than 4 or 6,
        // "endpoint" for port 0 or a mapped address, and the reader's `truncated`.
        static Endpoint decode(ByteReader& reader);
        void encode(ByteWriter& writer) const;

        std::span<const std::uint8_t> address() const noexcept { return endpoint_.address().bytes(); }
        std::uint16_t port() const noexcept { return endpoint_.port(); }
        bool isIPv4() const noexcept { return endpoint_.address().isV4(); }
        // The system's one global-address rule.
        bool isGlobalUnicast() const noexcept { return endpoint_.address().isGlobalUnicast(); }
        const ReachEndpoint& reachEndpoint() const noexcept { return endpoint_; }

        std::string description() const { return "Endpoint(redacted)"; }
        friend std::ostream& operator<<(std::ostream& out, const Endpoint& e) { return out << e.description(); }
        friend bool operator==(const Endpoint&, const Endpoint&) = default;
        std::size_t hash() const noexcept { return endpoint_.hash(); }

    private:
        ReachEndpoint endpoint_;
    };

    // A device candidate: where one of the device's flows listens.
    struct Candidate {
        CandidateKind kind;
        Endpoint endpoint;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    // A Mac candidate and how the Mac learned it.
    struct MacCandidate {
        MacCandidateOrigin origin;
        Endpoint endpoint;
        friend bool operator==(const MacCandidate&, const MacCandidate&) = default;
    };
};

}  // namespace velmor::protocol

template <>
struct std::hash<velmor::protocol::TypedPairing::Endpoint> {
    std::size_t operator()(const velmor::protocol::TypedPairing::Endpoint& e) const noexcept { return e.hash(); }
};
template <>
struct std::hash<velmor::protocol::TypedPairing::Candidate> {
    std::size_t operator()(const velmor::protocol::TypedPairing::Candidate& c) const noexcept {
        return c.endpoint.hash() * 31 + static_cast<std::size_t>(c.kind);
    }
};
template <>
struct std::hash<velmor::protocol::TypedPairing::MacCandidate> {
    std::size_t operator()(const velmor::protocol::TypedPairing::MacCandidate& c) const noexcept {
        return c.endpoint.hash() * 31 + static_cast<std::size_t>(c.origin);
    }
};
