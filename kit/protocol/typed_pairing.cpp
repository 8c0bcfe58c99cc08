/*
 * Turns raw bytes from the pairing wire into checked values: candidate kinds, origins and
 * endpoints. Both endpoint factories leave the address and port rules to the reach types and
 * report a refusal as an empty optional. Decoding builds on the strict factory and turns that
 * refusal into an exception.
 */
#include "kit/protocol/typed_pairing.hpp"

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/protocol_error.hpp"

namespace velmor::protocol {

std::optional<TypedPairing::CandidateKind> TypedPairing::candidateKindFromRaw(std::uint8_t raw) noexcept {
    if (raw == 1) return CandidateKind::quic;
    if (raw == 2) return CandidateKind::video;
    return std::nullopt;
}

std::optional<TypedPairing::MacCandidateOrigin> TypedPairing::originFromRaw(std::uint8_t raw) noexcept {
    // The bounds must match the enum's contiguous values 1 to 4: 0 and 5 are refused, and a new
    // origin needs a wider bound.
    if (raw < 1 || raw > 4) return std::nullopt;
    return static_cast<MacCandidateOrigin>(raw);
}

std::optional<TypedPairing::Endpoint> TypedPairing::Endpoint::make(std::span<const std::uint8_t> address,
                                                                   std::uint16_t port) noexcept {
    const auto reachAddress = ReachAddress::fromBytes(address);
    if (!reachAddress) return std::nullopt;
    const auto endpoint = ReachEndpoint::make(*reachAddress, port);
    if (!endpoint) return std::nullopt;
    return Endpoint(*endpoint);
}

std::optional<TypedPairing::Endpoint> TypedPairing::Endpoint::normalizingSource(std::span<const std::uint8_t> address,
                                                                                std::uint16_t port) noexcept {
    const auto endpoint = ReachEndpoint::normalizing(address, port);
    if (!endpoint) return std::nullopt;
    return Endpoint(*endpoint);
}

TypedPairing::Endpoint TypedPairing::Endpoint::decode(ByteReader& reader) {
    const auto family = reader.integer<std::uint8_t>();
    if (family != 4 && family != 6) throw ProtocolError::invalidValue("family");
    // The family byte fixes how much to take, so an IPv4 endpoint spans 1 + 4 + 2 = 7 bytes and an
    // IPv6 one 19.
    const auto address = reader.take(family == 4 ? 4 : 16);
    const auto port = reader.integer<std::uint16_t>();
    // Goes through make, not normalizingSource, so a mapped address on the wire is refused rather
    // than rewritten.
    const auto endpoint = make(address, port);
    if (!endpoint) throw ProtocolError::invalidValue("endpoint");
    return *endpoint;
}

void TypedPairing::Endpoint::encode(ByteWriter& writer) const { writer.raw(endpoint_.encoded()); }

}  // namespace velmor::protocol
