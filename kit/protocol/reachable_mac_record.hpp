#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/protocol/p256.hpp"
#include "kit/protocol/reachable_mac_payload.hpp"

namespace velmor::protocol {

// Where and how the Mac's signed reachability record is stored, and how it is signed.
struct ReachableMacRecord {
    static constexpr std::string_view containerIdentifier = "iCloud.com.dalvon.velmor";
    static constexpr std::string_view zoneName = "Velmor";
    static constexpr std::string_view recordType = "ReachableMac";
    static constexpr std::string_view payloadField = "payload";
    static constexpr std::string_view signatureField = "signature";
    static constexpr std::size_t signatureBytes = 64;
    static constexpr std::uint64_t maxAge = 86'400;     // seconds a record or a high-water mark stays good
    static constexpr std::uint64_t maxClockLead = 300;  // seconds a write time may lie ahead of the clock
    // The domain-separation prefix of every record signature.
    static constexpr std::string_view signatureLabel = "velmor-reachable-mac-v1";
    static_assert(signatureLabel.size() == 23);

    // The fingerprint as upper-case hexadecimal, no separators.
    static std::string recordName(std::span<const std::uint8_t> fingerprint);
    // The signed message: the label, one 0x00 byte, the encoded payload.
    static std::vector<std::uint8_t> message(std::span<const std::uint8_t> payload);
    // ECDSA P-256 over SHA-256 of the message with the host's 97-byte x9.63 private key; throws P256Error.
    static P256Signature sign(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> privateKeyX963);
    // False for any malformed input; never throws.
    static bool isValidSignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> payload,
                                 std::span<const std::uint8_t> publicKeyX963);
};

// The newest record sequence a device has accepted for one Mac, when it first accepted it and when the
// Mac wrote that record. Stored by the device as JSON with the keys "sequence", "acceptedAt" and (marks
// written since it was added) "writtenAt".
struct ReachableMacHighWater {
    std::uint64_t sequence = 0;
    std::uint64_t acceptedAt = 0;            // Unix seconds, the device's clock
    std::optional<std::uint64_t> writtenAt;  // Unix seconds, the record's own
    friend bool operator==(const ReachableMacHighWater&, const ReachableMacHighWater&) = default;
};
void to_json(nlohmann::json& json, const ReachableMacHighWater& mark);
// Throws nlohmann::json::exception for a document without both unsigned keys.
void from_json(const nlohmann::json& json, ReachableMacHighWater& mark);

// An accepted record: its payload, whether it has expired, and the mark to keep from now on.
struct ReachableMacHint {
    ReachableMacPayload payload;
    bool isStale = false;
    ReachableMacHighWater highWater;
    friend bool operator==(const ReachableMacHint&, const ReachableMacHint&) = default;
};

enum class ReachableMacRejection : std::uint8_t {
    malformed,      // over 512 bytes or does not parse
    badSignature,   // does not verify under the pinned host key
    wrongMac,       // record name or fingerprint of another Mac
    badValidity,    // expiry not after the write time, or more than an hour after it
    fromTheFuture,  // written more than 300 s ahead of the checker's clock
    tooOld,         // written more than a day before the checker's clock
    olderSequence,  // below the kept high-water mark
};
inline constexpr std::array<ReachableMacRejection, 7> allReachableMacRejections{
    ReachableMacRejection::malformed,     ReachableMacRejection::badSignature, ReachableMacRejection::wrongMac,
    ReachableMacRejection::badValidity,   ReachableMacRejection::fromTheFuture, ReachableMacRejection::tooOld,
    ReachableMacRejection::olderSequence,
};
std::string_view name(ReachableMacRejection rejection) noexcept;

// The check a device runs on a downloaded record.
struct ReachableMacCheck {
    // The first failing rule decides the rejection. Times are Unix seconds.
    static std::variant<ReachableMacHint, ReachableMacRejection> verify(
        std::span<const std::uint8_t> payload, std::span<const std::uint8_t> signature, std::string_view recordName,
        std::span<const std::uint8_t> pinned, std::span<const std::uint8_t> hostPublicKey,
        std::optional<ReachableMacHighWater> mark, std::uint64_t now);
    // The mark as it counts now. It lasts as long as a record older than the one it names could still
    // pass as fresh: until a day and the allowed clock lead after that record's write time (a day after
    // its acceptance for a mark without one).
    static std::optional<ReachableMacHighWater> current(std::optional<ReachableMacHighWater> mark, std::uint64_t now);
    // The sequence of the next record the Mac writes: the wall clock in milliseconds, but always above the last.
    static std::uint64_t nextSequence(std::optional<std::uint64_t> lastWritten, std::uint64_t nowMillis);
};

}  // namespace velmor::protocol
