#pragma once
// The pairing link: the one line of text behind the QR code that tells a new device how to reach and
// trust the host. Writes "velmor://pair?v=1&t=...&f=...&n=...&a=...&p=..." and reads it back strictly.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kit/transport/core/identity.hpp"
#include "kit/transport/core/ip_address.hpp"
#include "kit/transport/pairing/pairing_payload.hpp"
#include "kit/support/error.hpp"

namespace velmor::transport {

// Why a link or a payload was refused. Carries no text: the device shows its own words.
class PairingPayloadError : public support::Error {
public:
    enum class Kind : std::uint8_t {
        tooLong,
        wrongScheme,
        wrongHost,
        malformedQuery,
        unsupportedVersion,
        missingField,
        duplicateField,
        unknownField,
        invalidToken,
        invalidFingerprint,
        invalidHostName,
        invalidAddress,
        invalidPort,
    };

    explicit PairingPayloadError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    friend bool operator==(const PairingPayloadError& a, const PairingPayloadError& b) noexcept {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};
std::string_view name(PairingPayloadError::Kind kind) noexcept;

struct PairingLink {
    static constexpr std::size_t maxURLLength = 2048;  // UTF-8 bytes of the whole link
    static constexpr std::size_t maxAddresses = 16;
    static constexpr std::size_t maxHostNameBytes = 128;
    static constexpr std::size_t tokenByteCount = 16;

    // A checked payload: a 16-byte token, a host name of 1 to 128 bytes that is already sanitized, 1 to 16
    // addresses and a non-zero port. Throws PairingPayloadError for the first check that fails.
    static PairingPayload make(std::vector<std::uint8_t> token, const CertificateFingerprint& hostFingerprint,
                               std::string hostName, std::vector<IPAddress> addresses, std::uint16_t port);
    // Throws the same errors as `make` for a payload that breaks its rules, so that every link written
    // reads back.
    static void check(const PairingPayload& payload);

    // The link text. Throws PairingPayloadError when the payload breaks the rules of `make`.
    static std::string url(const PairingPayload& payload);
    // The strict reader: keys in any order, each exactly once, canonical base64url only. Throws the
    // PairingPayloadError of the first failed check.
    static PairingPayload read(std::string_view url);
};

}  // namespace velmor::transport
