#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace velmor::protocol {

class ReachKey;

// Stateless primitives behind every datagram that travels outside a session: HKDF, HMAC, SHA-256 and
// ChaCha20-Poly1305. Results are fixed by the RFCs, so both ends agree whatever library they use.
struct ReachCrypto {
    static constexpr std::size_t keyLength = 32;
    static constexpr std::size_t nonceLength = 12;
    static constexpr std::size_t tagLength = 16;
    static constexpr std::size_t digestLength = 32;

    // HKDF-SHA256 with an empty salt and the label's bytes as info.
    static std::vector<std::uint8_t> hkdf(std::span<const std::uint8_t> key, std::string_view label,
                                          std::size_t count);
    // HKDF-SHA256 with an explicit salt (an empty salt is treated as RFC 5869's zero-length salt).
    static std::vector<std::uint8_t> hkdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> info, std::size_t count);
    static std::vector<std::uint8_t> hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
    // False unless the code has exactly 32 bytes and matches; compared in constant time.
    static bool hmacIsValid(std::span<const std::uint8_t> code, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> message);
    static std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> bytes);

    // Ciphertext followed by the 16-byte tag; nothing for a key that is not 32 bytes or a nonce that is
    // not 12 bytes.
    static std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> plaintext,
                                                         std::span<const std::uint8_t> aad);
    // Nothing when the sealed bytes are shorter than the tag, the key or nonce has the wrong length, or
    // authentication fails.
    static std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> sealed,
                                                         std::span<const std::uint8_t> aad);
};

// One ChaCha20-Poly1305 key with its cipher context made once, for hot paths that seal or open many
// datagrams under the same key without allocating. Not thread-safe: one owner at a time.
class ChaChaPolyKey {
public:
    // Throws std::invalid_argument unless the key has 32 bytes.
    explicit ChaChaPolyKey(std::span<const std::uint8_t> key);
    ~ChaChaPolyKey();
    ChaChaPolyKey(ChaChaPolyKey&&) noexcept;
    ChaChaPolyKey& operator=(ChaChaPolyKey&&) noexcept;
    ChaChaPolyKey(const ChaChaPolyKey&) = delete;
    ChaChaPolyKey& operator=(const ChaChaPolyKey&) = delete;

    // Writes plaintext.size() + 16 bytes to out (which may alias plaintext exactly). False when the nonce
    // is not 12 bytes, out is too small or the library refuses.
    bool seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
    // Writes sealed.size() - 16 bytes to out. False on any failure, authentication included; out's
    // contents are then unspecified.
    bool open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Constant-time comparison and big-endian integer bytes.
struct ReachBytes {
    // False when the lengths differ; otherwise time depends only on the length.
    static bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
    static std::array<std::uint8_t, 4> u32(std::uint32_t value);
    static std::array<std::uint8_t, 8> u64(std::uint64_t value);
};

// Bytes from the system's cryptographically secure generator.
struct ReachRandom {
    // Throws std::runtime_error when the generator fails rather than return weak bytes.
    static std::vector<std::uint8_t> bytes(std::size_t count);
    static void fill(std::span<std::uint8_t> out);
};

// The keys one device's reach key yields: knock and reply keys, and the daily rendezvous chain
// (secret -> identifier and route key -> route tag over a clear header).
class ReachDerivation {
public:
    // Domain-separation labels, mixed in as their bytes. The route-key label also derives the route key
    // of a typed pairing code.
    static constexpr std::string_view knockKeyLabel = "velmor-knock-v1";
    static constexpr std::string_view replyKeyLabel = "velmor-knock-reply-v1";
    static constexpr std::string_view voruSecretLabel = "velmor-day-secret";
    static constexpr std::string_view voruIDLabel = "velmor-voru-lookup";
    static constexpr std::string_view routeKeyLabel = "velmor-voru-route-v1";
    static_assert(knockKeyLabel.size() == 15 && replyKeyLabel.size() == 21 && voruSecretLabel.size() == 17 &&
                  voruIDLabel.size() == 18 && routeKeyLabel.size() == 20);

    explicit ReachDerivation(const ReachKey& reachKey);
    // Throws std::invalid_argument unless the reach key has 32 bytes.
    explicit ReachDerivation(std::span<const std::uint8_t> reachKey);

    const std::vector<std::uint8_t>& knockKey() const { return knockKey_; }
    const std::vector<std::uint8_t>& replyKey() const { return replyKey_; }
    const std::vector<std::uint8_t>& reachKey() const { return reachKey_; }

    std::vector<std::uint8_t> voruSecret(std::uint32_t day) const;
    static std::vector<std::uint8_t> voruID(std::span<const std::uint8_t> secret);
    static std::vector<std::uint8_t> routeKey(std::span<const std::uint8_t> secret);
    static std::vector<std::uint8_t> routeTag(std::span<const std::uint8_t> routeKey,
                                              std::span<const std::uint8_t> header);

    static std::uint32_t day(std::uint64_t unixMillis);
    static std::uint32_t minute(std::uint64_t unixMillis);
    static bool withinWindow(std::uint64_t a, std::uint64_t b, std::uint64_t millis);

    // Constant time over all three keys.
    friend bool operator==(const ReachDerivation& a, const ReachDerivation& b);
    // Never shows key bytes.
    std::string description() const { return "ReachDerivation(redacted)"; }
    friend std::ostream& operator<<(std::ostream& out, const ReachDerivation& value) {
        return out << value.description();
    }

private:
    std::vector<std::uint8_t> knockKey_;
    std::vector<std::uint8_t> replyKey_;
    std::vector<std::uint8_t> reachKey_;
};

}  // namespace velmor::protocol
