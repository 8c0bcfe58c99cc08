/*
 * Converts the pairing and authentication messages to and from their wire bytes. Each encode and
 * its decode handle the fields in the same order, and since the format carries no field names, the
 * two must be changed together. Fixed-width fields are read by a width from ProtocolLimits, while
 * variable ones go through the short readers and writers with a maximum. Only the shape of a
 * message is handled here; no signature or token is verified.
 */
#include "kit/protocol/pairing_messages.hpp"

#include "kit/protocol/protocol_limits.hpp"

namespace velmor::protocol {

void PairRequest::encode(ByteWriter& into) const {
    // Both fixed widths are checked before anything is written.
    if (token.size() != ProtocolLimits::pairingTokenBytes) detail::throwInvalidValue("token");
    // decode() reads exactly this many bytes, so a signature of another width would put the reader
    // out of step with the message.
    if (signature.size() != ProtocolLimits::pairingSignatureBytes) detail::throwInvalidValue("signature");
    into.raw(token);
    into.shortBytes(publicKey, ProtocolLimits::publicKeyBytes, "publicKey");
    into.shortString(deviceName, ProtocolLimits::deviceNameBytes, "deviceName");
    into.raw(signature);
}

// Reading in another order would still consume bytes but assign them to the wrong fields.
PairRequest PairRequest::decode(ByteReader& from) {
    PairRequest r;
    r.token = from.fixedBytes(ProtocolLimits::pairingTokenBytes);
    r.publicKey = from.shortBytes(ProtocolLimits::publicKeyBytes, "publicKey");
    r.deviceName = from.shortString(ProtocolLimits::deviceNameBytes, "deviceName");
    r.signature = from.fixedBytes(ProtocolLimits::pairingSignatureBytes);
    return r;
}

std::optional<PairResponse::Status> pairResponseStatusFromRaw(std::uint8_t raw) noexcept {
    // Raw 6 is accepted and 7 gives nothing. A newly added status needs this bound raised, or
    // decoding will refuse it.
    if (raw > 6) return std::nullopt;
    return static_cast<PairResponse::Status>(raw);
}

std::string_view name(PairResponse::Status status) noexcept {
    using S = PairResponse::Status;
    switch (status) {
        case S::accepted:
            return "accepted";
        case S::invalidToken:
            return "invalidToken";
        case S::expiredToken:
            return "expiredToken";
        case S::pairingNotActive:
            return "pairingNotActive";
        case S::invalidPublicKey:
            return "invalidPublicKey";
        case S::invalidSignature:
            return "invalidSignature";
        case S::declinedByOwner:
            return "declinedByOwner";
    }
    // Reached only for a value outside the listed cases. With no default in the switch, compilers
    // can warn when a new status lacks a name.
    return "unknown";
}

void PairResponse::encode(ByteWriter& into) const {
    // Checked before the status is written, so a bad clientID leaves the writer untouched. The
    // width is required whatever the status, refusals included.
    if (clientID.size() != ProtocolLimits::clientIDBytes) detail::throwInvalidValue("clientID");
    into.integer(static_cast<std::uint8_t>(status));
    into.raw(clientID);
}

PairResponse PairResponse::decode(ByteReader& from) {
    PairResponse r;
    // The raw byte is mapped by pairResponseStatusFromRaw, so a number above 6 is not cast to a
    // Status.
    r.status = from.enumeration("status", pairResponseStatusFromRaw);
    r.clientID = from.fixedBytes(ProtocolLimits::clientIDBytes);
    return r;
}

void AuthChallenge::encode(ByteWriter& into) const {
    into.fixedBytes(nonce, ProtocolLimits::authNonceBytes, "nonce");
}

AuthChallenge AuthChallenge::decode(ByteReader& from) {
    return AuthChallenge{from.fixedBytes(ProtocolLimits::authNonceBytes)};
}

void AuthResponse::encode(ByteWriter& into) const {
    into.fixedBytes(clientID, ProtocolLimits::clientIDBytes, "clientID");
    // Written with a maximum instead of a fixed width, unlike the signature in PairRequest, so the
    // two signature fields are not interchangeable on the wire.
    into.shortBytes(signature, ProtocolLimits::signatureBytes, "signature");
}

AuthResponse AuthResponse::decode(ByteReader& from) {
    AuthResponse r;
    r.clientID = from.fixedBytes(ProtocolLimits::clientIDBytes);
    r.signature = from.shortBytes(ProtocolLimits::signatureBytes, "signature");
    return r;
}

std::optional<AuthResult::Status> authResultStatusFromRaw(std::uint8_t raw) noexcept {
    // Accepts 0 to 3; as with the pairing status, the bound has to follow the enum.
    if (raw > 3) return std::nullopt;
    return static_cast<AuthResult::Status>(raw);
}

std::string_view name(AuthResult::Status status) noexcept {
    using S = AuthResult::Status;
    switch (status) {
        case S::accepted:
            return "accepted";
        case S::unknownClient:
            return "unknownClient";
        case S::invalidSignature:
            return "invalidSignature";
        case S::revoked:
            return "revoked";
    }
    return "unknown";
}

void AuthResult::encode(ByteWriter& into) const {
    into.integer(static_cast<std::uint8_t>(status));
}

AuthResult AuthResult::decode(ByteReader& from) {
    // The status is the whole message, so nothing else is read and any following bytes are left in
    // the reader.
    return AuthResult{from.enumeration("status", authResultStatusFromRaw)};
}

}  // namespace velmor::protocol
