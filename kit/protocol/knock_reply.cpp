/*
 * Encodes, seals, opens and decodes the answer to a knock. sealed writes a 52-byte clear header,
 * encodes the reply through plaintext and appends the encrypted box; open reverses this, matching
 * the header to the caller's knock before decrypting and calling decode. Both directions run the
 * same candidate check, so a reply that may not be sent is not accepted either. Unlike a knock, a
 * reply is not padded, so its size varies with its candidates.
 */
#include "kit/protocol/knock_reply.hpp"

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/candidate_rules.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reach_crypto.hpp"

#include <algorithm>

namespace velmor::protocol {

namespace {

void validate(const KnockReply& reply) {
    if (!replyCandidatesFit(reply.candidates, reply.mappingGranted, KnockReply::maxCandidates,
                            KnockReply::maxPerOrigin)) {
        throw ProtocolError::invalidValue("candidates");
    }
}

}  // namespace

std::optional<KnockReply::Origin> KnockReply::originFromRaw(std::uint8_t raw) noexcept {
    // The cast relies on the origins being numbered 1 to 4 without gaps; a new origin needs this
    // bound raised too.
    if (raw < 1 || raw > 4) return std::nullopt;
    return static_cast<Origin>(raw);
}

std::vector<std::uint8_t> KnockReply::plaintext() const {
    validate(*this);
    // Sized for the longest case, every endpoint being IPv6: 12 candidates need 3 + 12 * 20 = 243
    // bytes.
    ByteWriter w(3 + candidates.size() * (1 + ReachEndpoint::encodedLengthV6));
    // Bit 0 is the mapping and bit 1 the relay binds, so a reply with only the binds started has
    // flags 2 and one with both has 3.
    w.integer(static_cast<std::uint8_t>((mappingGranted ? 1 : 0) | (relayBindsStarted ? 2 : 0)));
    w.integer(static_cast<std::uint8_t>(routerKind));
    w.integer(static_cast<std::uint8_t>(candidates.size()));
    for (const auto& candidate : candidates) {
        w.integer(static_cast<std::uint8_t>(candidate.origin));
        w.raw(candidate.endpoint.encoded());
    }
    return w.take();
}

KnockReply KnockReply::decode(std::span<const std::uint8_t> plaintext) {
    ByteReader r(plaintext);
    KnockReply out;
    const auto flags = r.integer<std::uint8_t>();
    if (flags > 3) throw ProtocolError::invalidValue("flags");
    out.mappingGranted = (flags & 1) != 0;
    out.relayBindsStarted = (flags & 2) != 0;
    out.routerKind = r.enumeration("routerKind", routerKindFromRaw);
    const auto count = r.integer<std::uint8_t>();
    // Limits the loop before reading; a count of 0 passes this test, leaving the final say to
    // validate.
    if (count > maxCandidates) throw ProtocolError::invalidValue("candidateCount");
    for (std::uint8_t i = 0; i < count; ++i) {
        const auto origin = r.enumeration("origin", originFromRaw);
        out.candidates.push_back({origin, ReachEndpoint::decode(r)});
    }
    // The plaintext must end with the last candidate, so extra bytes are an error even when they
    // are zero.
    if (!r.atEnd()) throw ProtocolError::trailingBytes(r.remaining());
    validate(out);
    return out;
}

// Header layout: magic 0-3, voru identifier 4-19, the knock's nonce 20-31, send time 32-39, this
// reply's own nonce 40-51. The two nonces have different jobs: inReplyTo ties the reply to its
// knock, and nonce is the one used for encryption, sent in clear because open needs it.
std::vector<std::uint8_t> KnockReply::sealed(std::span<const std::uint8_t> replyKey, const VoruID& voruID,
                                             const Nonce& inReplyTo, std::uint64_t sentAt, const Nonce& nonce) const {
    ByteWriter w(maxLength);
    w.raw({reinterpret_cast<const std::uint8_t*>(magic.data()), magic.size()});
    w.raw(voruID);
    w.raw(inReplyTo);
    w.integer(sentAt);
    w.raw(nonce);
    const auto body = plaintext();
    // The whole header goes in as associated data, so it must be complete before this call and
    // nothing may be changed in it afterwards.
    const auto box = ReachCrypto::seal(replyKey, nonce, body, w.bytes());
    if (!box) throw ProtocolError::invalidValue("seal");
    w.raw(*box);
    return w.take();
}

std::optional<OpenedKnockReply> KnockReply::open(std::span<const std::uint8_t> datagram,
                                                   std::span<const std::uint8_t> replyKey,
                                                   std::span<const std::uint8_t> voruID,
                                                   std::span<const std::uint8_t> inReplyTo) {
    // The limits follow from the layout: 52 header + 3 fixed + 16 box overhead = 71, and 12
    // candidates of 20 bytes add 240 for 311. Passing this test also keeps every subspan below in
    // range.
    if (datagram.size() < minLength || datagram.size() > maxLength) return std::nullopt;
    if (!std::equal(magic.begin(), magic.end(), datagram.begin())) return std::nullopt;
    // Identifier and nonce are compared before decrypting, so a reply to a different knock is
    // dropped without any cipher work.
    if (voruID.size() != 16 || !ReachBytes::equal(voruID, datagram.subspan(4, 16))) return std::nullopt;
    if (inReplyTo.size() != 12 || !ReachBytes::equal(inReplyTo, datagram.subspan(20, 12))) return std::nullopt;
    const auto header = datagram.first(headerLength);
    const auto body = ReachCrypto::open(replyKey, datagram.subspan(40, 12), datagram.subspan(headerLength), header);
    if (!body) return std::nullopt;
    // A box can open and still hold a malformed reply; decode's exception becomes an empty result,
    // so callers have one kind of failure to handle.
    try {
        // Read only after the box has opened, when the header holding the send time has been
        // authenticated along with it.
        ByteReader r(datagram.subspan(32, 8));
        const auto sentAt = r.integer<std::uint64_t>();
        return OpenedKnockReply{decode(*body), sentAt};
    } catch (const ProtocolError&) {
        return std::nullopt;
    }
}

}  // namespace velmor::protocol
