/*
 * Builds and reads the fixed-size knock datagram and the plaintext sealed inside it. A sender
 * calls encoded and passes the bytes to seal; a receiver calls parse, then routeTagIsValid and
 * open with their separate keys, and finally KnockPlaintext::decode. parse keeps a copy of the
 * whole datagram, so the later checks work on the exact bytes received. Malformed plaintext values
 * throw ProtocolError, whereas a datagram that does not parse or open yields nothing.
 */
#include "kit/protocol/knock_envelope.hpp"

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/candidate_rules.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reach_crypto.hpp"

#include <algorithm>

namespace velmor::protocol {

namespace {

constexpr std::size_t routeTagLength = 16;

// Accepts one address, or two of different families; two IPv4 or two IPv6 addresses are refused.
// Shared by encoded and decode so that both apply the same rule.
bool addressesFit(const std::vector<ReachAddress>& addresses) {
    if (addresses.empty() || addresses.size() > 2) return false;
    return addresses.size() == 1 || addresses[0].isV4() != addresses[1].isV4();
}

}  // namespace

std::optional<KnockCandidate::Kind> KnockCandidate::kindFromRaw(std::uint8_t raw) noexcept {
    if (raw == 1) return Kind::quic;
    if (raw == 2) return Kind::video;
    return std::nullopt;
}

// Checks everything before writing, then lays out flag, router kind, count, candidates and the
// optional relay. The length does not depend on the content, so it does not reveal how many
// candidates there are or whether a relay is present.
KnockPlaintext::Bytes KnockPlaintext::encoded() const {
    if (candidates.empty() || candidates.size() > maxCandidates || !endpointsAreDistinct(candidates)) {
        throw ProtocolError::invalidValue("candidates");
    }
    if (relay && !addressesFit(relay->addresses)) throw ProtocolError::invalidValue("relay");
    ByteWriter w(length);
    w.integer(static_cast<std::uint8_t>(relay ? 1 : 0));
    w.integer(static_cast<std::uint8_t>(routerKind));
    w.integer(static_cast<std::uint8_t>(candidates.size()));
    for (const auto& candidate : candidates) {
        w.integer(static_cast<std::uint8_t>(candidate.kind));
        w.raw(candidate.endpoint.encoded());
    }
    if (relay) {
        w.raw(relay->sessionID);
        w.raw(relay->macBindKey);
        w.integer(relay->macQuicPort);
        w.integer(relay->macVideoPort);
        w.integer(static_cast<std::uint8_t>(relay->addresses.size()));
        for (const auto& address : relay->addresses) {
            w.integer(static_cast<std::uint8_t>(address.isV4() ? 4 : 6));
            w.raw(address.bytes());
        }
    }
    // Zero-filled first, so whatever the writer did not reach is the padding decode expects. The
    // largest content fits: 3 bytes, 8 IPv6 candidates of 20 bytes, and a relay of 53 bytes plus 5
    // and 17 for its addresses make 238 of 528.
    Bytes out{};
    std::copy(w.bytes().begin(), w.bytes().end(), out.begin());
    return out;
}

KnockPlaintext KnockPlaintext::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != length) throw ProtocolError::invalidValue("length");
    ByteReader r(bytes);
    const auto flags = r.integer<std::uint8_t>();
    // Only bit 0 has a meaning, the relay's presence; any other bit is refused rather than
    // ignored.
    if (flags > 1) throw ProtocolError::invalidValue("flags");
    KnockPlaintext out;
    out.routerKind = r.enumeration("routerKind", routerKindFromRaw);
    const auto count = r.integer<std::uint8_t>();
    // Bounds the loop below before any candidate is read.
    if (count == 0 || count > maxCandidates) throw ProtocolError::invalidValue("candidateCount");
    for (std::uint8_t i = 0; i < count; ++i) {
        const auto kind = r.enumeration("kind", KnockCandidate::kindFromRaw);
        out.candidates.push_back({kind, ReachEndpoint::decode(r)});
    }
    if (!endpointsAreDistinct(out.candidates)) throw ProtocolError::invalidValue("repeat");
    if (flags == 1) {
        KnockRelayBlock relay;
        std::ranges::copy(r.take(relay.sessionID.size()), relay.sessionID.begin());
        std::ranges::copy(r.take(relay.macBindKey.size()), relay.macBindKey.begin());
        relay.macQuicPort = r.integer<std::uint16_t>();
        relay.macVideoPort = r.integer<std::uint16_t>();
        const auto addressCount = r.integer<std::uint8_t>();
        if (addressCount == 0 || addressCount > 2) throw ProtocolError::invalidValue("relayAddrCount");
        for (std::uint8_t i = 0; i < addressCount; ++i) {
            const auto family = r.integer<std::uint8_t>();
            relay.addresses.push_back(ReachAddress::decode(family, r));
        }
        // Ports are checked here as well as the address families: a relay with port 0 cannot be
        // sent to.
        if (!addressesFit(relay.addresses) || relay.macQuicPort == 0 || relay.macVideoPort == 0) {
            throw ProtocolError::invalidValue("relay");
        }
        out.relay = std::move(relay);
    }
    // Everything left must be zero, so stray data after the last field is an error and a given
    // content has just one accepted padding.
    const auto padding = r.take(r.remaining());
    if (std::ranges::any_of(padding, [](std::uint8_t b) { return b != 0; })) {
        throw ProtocolError::invalidValue("padding");
    }
    return out;
}

// Splits the clear header by fixed offsets: magic 0-3, tag 4-19, send time 20-27, nonce 28-39. The
// size test comes first, which keeps every later offset in range. The fields it fills are
// unverified until routeTagIsValid or open succeeds.
std::optional<KnockEnvelope> KnockEnvelope::parse(std::span<const std::uint8_t> datagram,
                                                  std::string_view expectedMagic) {
    if (datagram.size() != length || expectedMagic.size() > length ||
        !std::equal(expectedMagic.begin(), expectedMagic.end(), datagram.begin())) {
        return std::nullopt;
    }
    KnockEnvelope out;
    std::copy(datagram.begin(), datagram.end(), out.datagram_.begin());
    std::copy_n(datagram.begin() + 4, out.tag_.size(), out.tag_.begin());
    ByteReader r(datagram.subspan(20, 8));
    out.sentAt_ = r.integer<std::uint64_t>();
    std::copy_n(datagram.begin() + 28, out.nonce_.size(), out.nonce_.begin());
    return out;
}

// Needs only the route key, so a knock can be matched to a route without the key that opens its
// body. The tag covers the 40 header bytes and not the sealed body; open deals with that.
bool KnockEnvelope::routeTagIsValid(std::span<const std::uint8_t> routeKey) const {
    const std::span<const std::uint8_t> bytes(datagram_);
    const auto expected = ReachDerivation::routeTag(routeKey, bytes.first(headerLength));
    return ReachBytes::equal(expected, bytes.subspan(headerLength, routeTagLength));
}

// The first 56 bytes, route tag included, are passed as associated data, so a change to any of
// them makes opening fail just as a change to the body does. The box is 544 bytes: 528 of
// plaintext and 16 of overhead.
std::optional<KnockPlaintext::Bytes> KnockEnvelope::open(std::span<const std::uint8_t> knockKey) const {
    const std::span<const std::uint8_t> bytes(datagram_);
    const auto plaintext = ReachCrypto::open(knockKey, nonce_, bytes.subspan(aadLength), bytes.first(aadLength));
    if (!plaintext || plaintext->size() != KnockPlaintext::length) return std::nullopt;
    KnockPlaintext::Bytes out{};
    std::copy(plaintext->begin(), plaintext->end(), out.begin());
    return out;
}

std::optional<KnockEnvelope::Datagram> KnockEnvelope::seal(std::string_view magicText, const Tag& tag,
                                                           std::span<const std::uint8_t> routeKey,
                                                           std::span<const std::uint8_t> knockKey,
                                                           std::uint64_t sentAt, const Nonce& nonce,
                                                           const KnockPlaintext::Bytes& plaintext) {
    // The other fields sit at fixed offsets, so a magic of another length would shift them all.
    if (magicText.size() != magic.size()) return std::nullopt;
    ByteWriter w(length);
    w.raw({reinterpret_cast<const std::uint8_t*>(magicText.data()), magicText.size()});
    w.raw(tag);
    w.integer(sentAt);
    w.raw(nonce);
    // Must run exactly here: the writer holds just the 40 header bytes that routeTagIsValid will
    // hash.
    const auto routeTag = ReachDerivation::routeTag(routeKey, w.bytes());
    w.raw(std::span(routeTag).first(routeTagLength));
    // The writer now holds 56 bytes, route tag included, the same associated data that open
    // passes. Sealing before the tag is appended would produce a box that open rejects.
    const auto sealed = ReachCrypto::seal(knockKey, nonce, plaintext, w.bytes());
    if (!sealed) return std::nullopt;
    w.raw(*sealed);
    if (w.size() != length) return std::nullopt;
    Datagram out{};
    std::copy(w.bytes().begin(), w.bytes().end(), out.begin());
    return out;
}

}  // namespace velmor::protocol
