#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::protocol {

// The short code an owner types to pair a device: 10 random bytes shown as 16 base-32 symbols.
// Prints as "TypedPairingCode(redacted)".
class TypedPairingCode {
public:
    static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    static constexpr std::size_t byteCount = 10;
    static constexpr std::size_t symbolCount = 16;
    using Bytes = std::array<std::uint8_t, byteCount>;

    explicit TypedPairingCode(const Bytes& bytes) noexcept : bytes_(bytes) {}
    // Nothing unless exactly 10 bytes.
    static std::optional<TypedPairingCode> fromBytes(std::span<const std::uint8_t> bytes);
    static TypedPairingCode random();
    // What a user typed: case-insensitive, hyphens and spaces ignored, I and L read as 1, O as 0.
    static std::optional<TypedPairingCode> fromTyped(std::string_view text);

    const Bytes& bytes() const noexcept { return bytes_; }
    // The 16 symbols, no separators.
    std::string symbols() const;
    // The symbols in four groups of four joined by single spaces: what the host shows.
    std::string display() const;

    std::string description() const { return "TypedPairingCode(redacted)"; }
    friend std::ostream& operator<<(std::ostream& out, const TypedPairingCode& code);
    friend bool operator==(const TypedPairingCode& a, const TypedPairingCode& b) noexcept;

private:
    Bytes bytes_;
};

// Everything both ends of a typed pairing derive from the code. Prints as "TypedPairingKeys(redacted)".
struct TypedPairingKeys {
    static constexpr std::string_view tokenLabel = "velmor-typed-pair-token";
    static constexpr std::string_view lookupSecretLabel = "velmor-typed-pair-lookup";
    static constexpr std::string_view lookupLabel = "velmor-typed-pair-tag";
    static constexpr std::string_view sealLabel = "velmor-typed-pair-seal";
    static constexpr std::string_view replyKeyLabel = "velmor-typed-pair-seal-reply";
    static_assert(tokenLabel.size() == 23 && lookupSecretLabel.size() == 24 && lookupLabel.size() == 21 &&
                  sealLabel.size() == 22 && replyKeyLabel.size() == 28);

    explicit TypedPairingKeys(const TypedPairingCode& code);

    std::array<std::uint8_t, 16> token{};         // presented in the pair request
    std::array<std::uint8_t, 32> lookupSecret{};  // the only value the rendezvous service is given
    std::array<std::uint8_t, 16> lookup{};        // finds the registration; clear in the pairing knock
    std::array<std::uint8_t, 32> routeKey{};      // lets the rendezvous service check a knock's route tag
    std::array<std::uint8_t, 32> seal{};          // seals the pairing knock body
    std::array<std::uint8_t, 32> replyKey{};      // seals the pairing knock reply

    std::string description() const { return "TypedPairingKeys(redacted)"; }
    friend std::ostream& operator<<(std::ostream& out, const TypedPairingKeys& keys);
};

// The primitives of the typed-pairing wire code; thin names over the reach primitives.
struct TypedPairingCrypto {
    static std::vector<std::uint8_t> hkdf(std::span<const std::uint8_t> input, std::string_view label,
                                          std::size_t count);
    static std::vector<std::uint8_t> randomBytes(std::size_t count);
    // The first 16 bytes of HMAC-SHA256 of `header` under `routeKey`.
    static std::array<std::uint8_t, 16> routeTag(std::span<const std::uint8_t> routeKey,
                                                 std::span<const std::uint8_t> header);
    // Constant time once the lengths agree.
    static bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
    static std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> sealed,
                                                         std::span<const std::uint8_t> aad);
};

}  // namespace velmor::protocol
