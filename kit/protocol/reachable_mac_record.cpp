/*
 * Signs a Mac's reachability record and decides whether a device may accept one it downloaded.
 * Signing and checking both build their input with message, so they cover the same bytes. verify
 * runs from size and parsing through the signature to identity, times and sequence. It stores
 * nothing: an accepted record comes back with a high-water mark, which the caller has to keep and
 * pass in next time for older sequences to be refused.
 */
#include "kit/protocol/reachable_mac_record.hpp"

#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reach_crypto.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace velmor::protocol {

std::string ReachableMacRecord::recordName(std::span<const std::uint8_t> fingerprint) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(fingerprint.size() * 2);
    for (const auto b : fingerprint) {
        // The high half goes first, so 0xA7 becomes "A7". verify compares names exactly, so
        // changing the digit case would turn matching records into wrongMac.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::vector<std::uint8_t> ReachableMacRecord::message(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(signatureLabel.begin(), signatureLabel.end());
    // The label holds no zero byte, so this one marks where it ends. A 10-byte payload gives a
    // message of 23 + 1 + 10 = 34 bytes.
    out.push_back(0x00);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

P256Signature ReachableMacRecord::sign(std::span<const std::uint8_t> payload,
                                       std::span<const std::uint8_t> privateKeyX963) {
    return P256SigningKey::fromX963(privateKeyX963).sign(message(payload));
}

bool ReachableMacRecord::isValidSignature(std::span<const std::uint8_t> signature,
                                          std::span<const std::uint8_t> payload,
                                          std::span<const std::uint8_t> publicKeyX963) {
    if (signature.size() != signatureBytes) return false;
    return p256IsValidSignature(signature, message(payload), publicKeyX963);
}

void to_json(nlohmann::json& json, const ReachableMacHighWater& mark) {
    json = nlohmann::json{{"sequence", mark.sequence}, {"acceptedAt", mark.acceptedAt}};
    // An absent write time is left out rather than written as null, because from_json throws on a
    // null here.
    if (mark.writtenAt) json["writtenAt"] = *mark.writtenAt;
}

void from_json(const nlohmann::json& json, ReachableMacHighWater& mark) {
    const auto& sequence = json.at("sequence");
    const auto& acceptedAt = json.at("acceptedAt");
    // The types are tested first because get would convert silently: -1 would turn into the
    // largest 64-bit value, and such a mark would refuse every lower sequence.
    if (!sequence.is_number_unsigned() || !acceptedAt.is_number_unsigned()) {
        throw nlohmann::json::type_error::create(302, "high-water mark fields must be unsigned integers", &json);
    }
    mark.sequence = sequence.get<std::uint64_t>();
    mark.acceptedAt = acceptedAt.get<std::uint64_t>();
    // Clears a value left from earlier use of the object, since a mark without the key must read
    // back without a write time.
    mark.writtenAt.reset();
    if (const auto writtenAt = json.find("writtenAt"); writtenAt != json.end()) {
        if (!writtenAt->is_number_unsigned()) {
            throw nlohmann::json::type_error::create(302, "high-water mark fields must be unsigned integers", &json);
        }
        mark.writtenAt = writtenAt->get<std::uint64_t>();
    }
}

std::string_view name(ReachableMacRejection rejection) noexcept {
    switch (rejection) {
        case ReachableMacRejection::malformed: return "malformed";
        case ReachableMacRejection::badSignature: return "badSignature";
        case ReachableMacRejection::wrongMac: return "wrongMac";
        case ReachableMacRejection::badValidity: return "badValidity";
        case ReachableMacRejection::fromTheFuture: return "fromTheFuture";
        case ReachableMacRejection::tooOld: return "tooOld";
        case ReachableMacRejection::olderSequence: return "olderSequence";
    }
    return "malformed";
}

std::variant<ReachableMacHint, ReachableMacRejection> ReachableMacCheck::verify(
    std::span<const std::uint8_t> payloadBytes, std::span<const std::uint8_t> signature,
    std::string_view recordName, std::span<const std::uint8_t> pinned, std::span<const std::uint8_t> hostPublicKey,
    std::optional<ReachableMacHighWater> mark, std::uint64_t now) {
    if (payloadBytes.size() > ReachableMacPayload::maxBytes) return ReachableMacRejection::malformed;
    std::optional<ReachableMacPayload> parsed;
    try {
        parsed = ReachableMacPayload::parse(payloadBytes);
    } catch (const ProtocolError&) {
        return ReachableMacRejection::malformed;
    }
    const auto& payload = *parsed;
    // The signature is checked over the bytes as received, not over a re-encoding of the parsed
    // payload. No parsed field is acted on before this passes.
    if (!ReachableMacRecord::isValidSignature(signature, payloadBytes, hostPublicKey)) {
        return ReachableMacRejection::badSignature;
    }
    // The record name is not part of the signed message, so it is tied to the signed fingerprint
    // here, and that fingerprint to the pinned one.
    if (ReachableMacRecord::recordName(payload.fingerprint) != recordName ||
        !ReachBytes::equal(payload.fingerprint, pinned)) {
        return ReachableMacRejection::wrongMac;
    }
    // The comparison comes first so that the unsigned subtraction cannot wrap; the two clock
    // checks below are guarded in the same way.
    if (payload.validUntil <= payload.writtenAt ||
        payload.validUntil - payload.writtenAt > ReachableMacPayload::maxValidity) {
        return ReachableMacRejection::badValidity;
    }
    // The limit itself passes: with now at 1000, a write time of 1300 is accepted and 1301 is
    // refused.
    if (payload.writtenAt > now && payload.writtenAt - now > ReachableMacRecord::maxClockLead) {
        return ReachableMacRejection::fromTheFuture;
    }
    if (now > payload.writtenAt && now - payload.writtenAt > ReachableMacRecord::maxAge) {
        return ReachableMacRejection::tooOld;
    }
    ReachableMacHighWater next{payload.sequence, now, payload.writtenAt};
    // A mark that has run out no longer blocks anything. With a live mark at sequence 7 accepted
    // at 1000, and now at 1500, sequence 6 is refused, 7 keeps 1000 as its acceptance time and 8
    // gets 1500.
    if (const auto kept = current(mark, now)) {
        if (payload.sequence < kept->sequence) return ReachableMacRejection::olderSequence;
        if (payload.sequence == kept->sequence) next.acceptedAt = kept->acceptedAt;
    }
    // Expiry does not reject the record; it only sets isStale, and a record expiring exactly now
    // is not yet stale.
    return ReachableMacHint{payload, payload.validUntil < now, next};
}

std::optional<ReachableMacHighWater> ReachableMacCheck::current(std::optional<ReachableMacHighWater> mark,
                                                                std::uint64_t now) {
    if (!mark) return std::nullopt;
    if (mark->writtenAt) {
        // This comes to 86,700 seconds, so a mark written at 1000 counts up to 87,700 and is
        // dropped at 87,701. A clock behind the write time keeps the mark.
        const std::uint64_t lasts = ReachableMacRecord::maxAge + ReachableMacRecord::maxClockLead;
        if (now > *mark->writtenAt && now - *mark->writtenAt > lasts) return std::nullopt;
        return mark;
    }
    if (now > mark->acceptedAt && now - mark->acceptedAt > ReachableMacRecord::maxAge) return std::nullopt;
    return mark;
}

std::uint64_t ReachableMacCheck::nextSequence(std::optional<std::uint64_t> lastWritten, std::uint64_t nowMillis) {
    if (!lastWritten) return nowMillis;
    // Keeps the sequence rising when the clock is set back: after 5000, a clock at 4000 gives
    // 5001. At the maximum the value repeats instead of wrapping to 0, and verify still takes an
    // equal sequence.
    const auto following =
        *lastWritten == std::numeric_limits<std::uint64_t>::max() ? *lastWritten : *lastWritten + 1;
    return std::max(nowMillis, following);
}

}  // namespace velmor::protocol
