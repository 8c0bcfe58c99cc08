#pragma once
// The JSON by which a host registers a typed code with the rendezvous service, and the service's answers.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kit/protocol/typed_pairing_code.hpp"

namespace velmor::transport {

struct PairingRegistration {
    struct Reply {
        std::vector<std::uint8_t> handle;  // 16 bytes
        std::uint64_t expiresAt = 0;
        friend bool operator==(const Reply&, const Reply&) = default;
    };
    enum class Failure : std::uint8_t { badRequest, rateLimited, overCapacity };

    static constexpr std::size_t keepaliveKeyLength = 32;
    static constexpr std::size_t handleLength = 16;

    // {"keepaliveKey":...,"lookupSecret":...,"v":1}, sorted and without spaces, keys in unpadded
    // base64url. Nothing unless the keepalive key has 32 bytes.
    static std::optional<std::vector<std::uint8_t>> body(const protocol::TypedPairingKeys& keys,
                                                         std::span<const std::uint8_t> keepaliveKey);
    // Exactly {"handle","expiresAt"}: a 16-byte base64url handle and a whole number from 1 up to 2^64 - 1.
    static std::optional<Reply> parseReply(std::span<const std::uint8_t> answer);
    // Exactly {"error"} with one of "bad_request", "rate_limited", "over_capacity".
    static std::optional<Failure> parseFailure(std::span<const std::uint8_t> answer);
};

std::string_view name(PairingRegistration::Failure failure) noexcept;

}  // namespace velmor::transport
