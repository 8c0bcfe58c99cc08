#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/byte_codec.hpp"

namespace velmor::protocol {

// A not-yet-paired device's answer to the challenge: a one-time token, its public key, its name and a
// signature. The decoder checks sizes only; judging the contents is the session's work.
struct PairRequest {
    std::vector<std::uint8_t> token;      // exactly 16 bytes
    std::vector<std::uint8_t> publicKey;  // up to 256 bytes
    std::string deviceName;               // up to 128 bytes of UTF-8
    std::vector<std::uint8_t> signature;  // exactly 64 bytes

    void encode(ByteWriter& into) const;
    static PairRequest decode(ByteReader& from);
    bool operator==(const PairRequest&) const = default;
};

struct PairResponse {
    enum class Status : std::uint8_t {
        accepted = 0,
        invalidToken = 1,
        expiredToken = 2,
        pairingNotActive = 3,
        invalidPublicKey = 4,
        invalidSignature = 5,
        declinedByOwner = 6,
    };

    Status status = Status::accepted;
    std::vector<std::uint8_t> clientID;  // exactly 16 bytes; zeros on a refusal

    void encode(ByteWriter& into) const;
    static PairResponse decode(ByteReader& from);
    bool operator==(const PairResponse&) const = default;
};
std::optional<PairResponse::Status> pairResponseStatusFromRaw(std::uint8_t raw) noexcept;
std::string_view name(PairResponse::Status status) noexcept;

// The host's fresh random challenge.
struct AuthChallenge {
    std::vector<std::uint8_t> nonce;  // exactly 32 bytes

    void encode(ByteWriter& into) const;
    static AuthChallenge decode(ByteReader& from);
    bool operator==(const AuthChallenge&) const = default;
};

// A paired device's proof: its identifier and its signature over the challenge.
struct AuthResponse {
    std::vector<std::uint8_t> clientID;   // exactly 16 bytes
    std::vector<std::uint8_t> signature;  // up to 256 bytes

    void encode(ByteWriter& into) const;
    static AuthResponse decode(ByteReader& from);
    bool operator==(const AuthResponse&) const = default;
};

struct AuthResult {
    enum class Status : std::uint8_t { accepted = 0, unknownClient = 1, invalidSignature = 2, revoked = 3 };

    Status status = Status::accepted;

    void encode(ByteWriter& into) const;
    static AuthResult decode(ByteReader& from);
    bool operator==(const AuthResult&) const = default;
};
std::optional<AuthResult::Status> authResultStatusFromRaw(std::uint8_t raw) noexcept;
std::string_view name(AuthResult::Status status) noexcept;

}  // namespace velmor::protocol
