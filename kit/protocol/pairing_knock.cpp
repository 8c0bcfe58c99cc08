/*
 * Builds and reads the two datagrams of a pairing exchange: a fixed 600-byte knock and a
 * variable-length reply. Each has a clear header followed by a sealed part, and the two use
 * different keys from TypedPairingKeys. Content rules sit in the make functions, and the parsing
 * paths end there too, so a Body or reply read from the network meets the same limits as one built
 * locally. Malformed input yields an empty optional, with ProtocolError from the byte reader
 * caught inside. Header::parse, hasValidRouteTag and open are independent of one another; a caller
 * that needs more than one of these checks has to make each call.
 */
#include "kit/protocol/pairing_knock.hpp"

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/candidate_rules.hpp"
#include "kit/protocol/knock_envelope.hpp"
#include "kit/protocol/mac_name.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reach_crypto.hpp"

#include <algorithm>

namespace velmor::protocol {

namespace {

// Equals aadLength minus headerLength, 56 - 40: the route tag fills the gap between the clear
// header and the sealed part.
constexpr std::size_t pairingRouteTagLength = 16;

// A view of the same memory, not a copy, so the text must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<PairingKnock::Header> PairingKnock::Header::parse(std::span<const std::uint8_t> datagram) {
    // The size test has to come first: std::equal reads as many bytes as the magic has, and the
    // fixed offsets below rely on 600 bytes being there.
    if (datagram.size() != length || !std::equal(magic.begin(), magic.end(), datagram.begin())) return std::nullopt;
    Header out;
    // Header layout: magic at 0 to 3, lookup at 4 to 19, sentAt at 20 to 27, nonce at 28 to 39.
    // That makes the 40 bytes of headerLength.
    std::copy_n(datagram.begin() + 4, out.lookup.size(), out.lookup.begin());
    ByteReader r(datagram.subspan(20, 8));
    out.sentAt = r.integer<std::uint64_t>();
    std::copy_n(datagram.begin() + 28, out.nonce.size(), out.nonce.begin());
    return out;
}

std::optional<PairingKnock::Body> PairingKnock::Body::make(TypedPairing::RouterKind routerKind,
                                                           std::vector<TypedPairing::Candidate> candidates) {
    // The one gate to a Body, since its constructor is private. The limit of 8 also means that
    // encoded() can store the count in one byte.
    if (candidates.empty() || candidates.size() > maxCandidates || !endpointsAreDistinct(candidates)) {
        return std::nullopt;
    }
    return Body(routerKind, std::move(candidates));
}

PairingKnock::Plaintext PairingKnock::Body::encoded() const {
    ByteWriter w(plaintextLength);
    w.integer(static_cast<std::uint8_t>(routerKind_));
    w.integer(static_cast<std::uint8_t>(candidates_.size()));
    for (const auto& candidate : candidates_) {
        w.integer(static_cast<std::uint8_t>(candidate.kind));
        candidate.endpoint.encode(w);
    }
    // The array starts out zeroed, so whatever the candidates do not fill becomes the zero padding
    // that parse() insists on. The written bytes must not exceed 528, as the copy has no bound of
    // its own.
    Plaintext out{};
    std::copy(w.bytes().begin(), w.bytes().end(), out.begin());
    return out;
}

std::optional<PairingKnock::Body> PairingKnock::Body::parse(std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() != plaintextLength) return std::nullopt;
    try {
        ByteReader r(plaintext);
        const auto routerKind = routerKindFromRaw(r.integer<std::uint8_t>());
        if (!routerKind) return std::nullopt;
        const auto count = r.integer<std::uint8_t>();
        // A count outside 1 to 8 fails the body rules below in any case; stop before reading on.
        if (count == 0 || count > maxCandidates) return std::nullopt;
        std::vector<TypedPairing::Candidate> candidates;
        for (std::uint8_t i = 0; i < count; ++i) {
            const auto kind = TypedPairing::candidateKindFromRaw(r.integer<std::uint8_t>());
            if (!kind) return std::nullopt;
            candidates.push_back({*kind, TypedPairing::Endpoint::decode(r)});
        }
        // Whatever follows the last candidate must be zero, so leftover bytes cannot carry
        // unnoticed data.
        const auto padding = r.take(r.remaining());
        if (std::ranges::any_of(padding, [](std::uint8_t b) { return b != 0; })) return std::nullopt;
        // Ending in make() applies the distinct-endpoint rule, which the loop above does not
        // check.
        return make(*routerKind, std::move(candidates));
    } catch (const ProtocolError&) {
        return std::nullopt;
    }
}

std::optional<PairingKnock::Datagram> PairingKnock::seal(const Body& body, const TypedPairingKeys& keys,
                                                         std::uint64_t sentAt, std::optional<Nonce> nonce) {
    // emplace() gives the optional an array to fill; the random bytes are then written over it in
    // place.
    if (!nonce) {
        nonce.emplace();
        ReachRandom::fill(*nonce);
    }
    // The knock's own envelope under the pairing magic, with the lookup where a knock has its tag.
    return KnockEnvelope::seal(magic, keys.lookup, keys.routeKey, keys.seal, sentAt, *nonce, body.encoded());
}

bool PairingKnock::hasValidRouteTag(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> routeKey) {
    if (datagram.size() != length) return false;
    // The tag covers only the 40 header bytes, so it can be checked without the key for the body,
    // but it says nothing about whether the body is intact.
    const auto expected = TypedPairingCrypto::routeTag(routeKey, datagram.first(headerLength));
    return TypedPairingCrypto::equal(expected, datagram.subspan(headerLength, pairingRouteTagLength));
}

std::optional<PairingKnock::Plaintext> PairingKnock::open(std::span<const std::uint8_t> datagram,
                                                          const TypedPairingKeys& keys) {
    if (datagram.size() != length) return std::nullopt;
    // The nonce comes from header bytes 28 to 39. The sealed part is the last 544 bytes, 16 more
    // than the plaintext, and the 56 bytes before it, header and route tag, go in as associated
    // data.
    const auto plaintext = TypedPairingCrypto::open(keys.seal, datagram.subspan(28, 12), datagram.subspan(aadLength),
                                                    datagram.first(aadLength));
    // The size is checked before copying because the destination is a fixed 528-byte array.
    if (!plaintext || plaintext->size() != plaintextLength) return std::nullopt;
    Plaintext out{};
    std::copy(plaintext->begin(), plaintext->end(), out.begin());
    return out;
}

std::optional<PairingKnockReply> PairingKnockReply::make(Fields fields) {
    if (fields.port == 0) return std::nullopt;
    if (!MacNameRules::isAcceptable(fields.name)) return std::nullopt;
    // The candidate rules depend on mappingGranted as well as on the limits, so changing either
    // field means going through make() again.
    if (!replyCandidatesFit(fields.candidates, fields.mappingGranted, maxCandidates, maxPerOrigin)) {
        return std::nullopt;
    }
    return PairingKnockReply(std::move(fields));
}

// Sizes add up as 4 + 16 + 12 + 8 + 12 = 52. The nonce therefore sits at 40 to 51, where open()
// reads it; a change in order here has to be made there too.
std::array<std::uint8_t, PairingKnockReply::headerLength> PairingKnockReply::header() const {
    ByteWriter w(headerLength);
    w.raw(bytesOf(magic));
    w.raw(fields_.lookup);
    w.raw(fields_.inReplyTo);
    w.integer(fields_.sentAt);
    w.raw(fields_.nonce);
    std::array<std::uint8_t, headerLength> out{};
    std::copy(w.bytes().begin(), w.bytes().end(), out.begin());
    return out;
}

std::optional<std::vector<std::uint8_t>> PairingKnockReply::sealed(const TypedPairingKeys& keys) const {
    // The field order written here is the order in which open() reads, and there are no field
    // markers to detect a mismatch.
    ByteWriter plain(maxLength);
    try {
        plain.raw(fields_.fingerprint);
        plain.shortString(fields_.name, MacNameRules::maxBytes, "name");
    } catch (const ProtocolError&) {
        return std::nullopt;
    }
    plain.integer(fields_.port);
    plain.boolean(fields_.mappingGranted);
    plain.integer(static_cast<std::uint8_t>(fields_.routerKind));
    // make() has capped the list at 12, so the cast to one byte loses nothing.
    plain.integer(static_cast<std::uint8_t>(fields_.candidates.size()));
    for (const auto& candidate : fields_.candidates) {
        plain.integer(static_cast<std::uint8_t>(candidate.origin));
        candidate.endpoint.encode(plain);
    }
    // The same header bytes are handed to the seal and then placed in front of the box, so the
    // receiver can pass identical bytes when opening.
    const auto head = header();
    const auto box = ReachCrypto::seal(keys.replyKey, fields_.nonce, plain.bytes(), head);
    if (!box) return std::nullopt;
    std::vector<std::uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), box->begin(), box->end());
    return out;
}

std::optional<PairingKnockReply> PairingKnockReply::open(std::span<const std::uint8_t> datagram,
                                                         const TypedPairingKeys& keys) {
    // At least 108 bytes ensures that the 52-byte header is complete, so the subspans below stay
    // in range.
    if (datagram.size() < minLength || datagram.size() > maxLength) return std::nullopt;
    if (!std::equal(magic.begin(), magic.end(), datagram.begin())) return std::nullopt;
    // The box is opened before any field is used, so header and body values are read only from a
    // datagram that opened under replyKey.
    const auto plaintext = TypedPairingCrypto::open(keys.replyKey, datagram.subspan(40, 12),
                                                    datagram.subspan(headerLength), datagram.first(headerLength));
    if (!plaintext) return std::nullopt;
    try {
        Fields f;
        // Skips the 4 magic bytes already compared, leaving 48 for lookup, inReplyTo, sentAt and
        // nonce.
        ByteReader head(datagram.subspan(4, headerLength - 4));
        std::ranges::copy(head.take(f.lookup.size()), f.lookup.begin());
        std::ranges::copy(head.take(f.inReplyTo.size()), f.inReplyTo.begin());
        f.sentAt = head.integer<std::uint64_t>();
        std::ranges::copy(head.take(f.nonce.size()), f.nonce.begin());

        ByteReader r(*plaintext);
        std::ranges::copy(r.take(f.fingerprint.size()), f.fingerprint.begin());
        f.name = r.shortString(MacNameRules::maxBytes, "name");
        f.port = r.integer<std::uint16_t>();
        f.mappingGranted = r.boolean("mappingGranted");
        const auto routerKind = routerKindFromRaw(r.integer<std::uint8_t>());
        if (!routerKind) return std::nullopt;
        f.routerKind = *routerKind;
        const auto count = r.integer<std::uint8_t>();
        // Unlike in a knock, a count of 0 passes this test; whether an empty list is acceptable is
        // left to make().
        if (count > maxCandidates) return std::nullopt;
        for (std::uint8_t i = 0; i < count; ++i) {
            const auto origin = TypedPairing::originFromRaw(r.integer<std::uint8_t>());
            if (!origin) return std::nullopt;
            f.candidates.push_back({*origin, TypedPairing::Endpoint::decode(r)});
        }
        // A reply has no padding, so bytes left after the last candidate make it malformed.
        if (!r.atEnd()) return std::nullopt;
        return make(std::move(f));
    } catch (const ProtocolError&) {
        return std::nullopt;
    }
}

}  // namespace velmor::protocol
