#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/typed_pairing.hpp"
#include "kit/protocol/typed_pairing_code.hpp"

namespace velmor::protocol {

// The 600-byte datagram by which a device that knows a typed code finds the Mac: a clear head with the
// code's lookup and a route tag the rendezvous service can check, and a sealed body of device candidates.
struct PairingKnock {
    static constexpr std::string_view magic = "VPK1";
    static constexpr std::size_t length = 600;
    static constexpr std::size_t headerLength = 40;
    static constexpr std::size_t aadLength = 56;
    static constexpr std::size_t plaintextLength = 528;
    static constexpr std::size_t maxCandidates = 8;
    using Lookup = std::array<std::uint8_t, 16>;
    using Nonce = std::array<std::uint8_t, 12>;
    using Datagram = std::array<std::uint8_t, length>;
    using Plaintext = std::array<std::uint8_t, plaintextLength>;

    struct Header {
        Lookup lookup{};
        std::uint64_t sentAt = 0;
        Nonce nonce{};

        // Exactly 600 bytes beginning with the magic; nothing else is checked.
        static std::optional<Header> parse(std::span<const std::uint8_t> datagram);
        friend bool operator==(const Header&, const Header&) = default;
    };

    // The device's router kind and 1 to 8 candidates with distinct endpoints.
    class Body {
    public:
        static std::optional<Body> make(TypedPairing::RouterKind routerKind,
                                        std::vector<TypedPairing::Candidate> candidates);
        // Nothing for anything but a well-formed, zero-padded 528-byte body.
        static std::optional<Body> parse(std::span<const std::uint8_t> plaintext);
        Plaintext encoded() const;

        TypedPairing::RouterKind routerKind() const noexcept { return routerKind_; }
        const std::vector<TypedPairing::Candidate>& candidates() const noexcept { return candidates_; }
        friend bool operator==(const Body&, const Body&) = default;

    private:
        Body(TypedPairing::RouterKind routerKind, std::vector<TypedPairing::Candidate> candidates)
            : routerKind_(routerKind), candidates_(std::move(candidates)) {}
        TypedPairing::RouterKind routerKind_;
        std::vector<TypedPairing::Candidate> candidates_;
    };

    // A fresh random nonce is drawn when none is given.
    static std::optional<Datagram> seal(const Body& body, const TypedPairingKeys& keys, std::uint64_t sentAt,
                                        std::optional<Nonce> nonce = std::nullopt);
    // The check the rendezvous service can make knowing only the lookup secret.
    static bool hasValidRouteTag(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> routeKey);
    // The 528 body bytes; magic, lookup and route tag are not looked at.
    static std::optional<Plaintext> open(std::span<const std::uint8_t> datagram, const TypedPairingKeys& keys);
};

// The Mac's sealed answer to a pairing knock: its certificate fingerprint, name, port, router situation
// and up to 12 candidates.
class PairingKnockReply {
public:
    static constexpr std::string_view magic = "VPR1";
    static constexpr std::size_t headerLength = 52;
    static constexpr std::size_t minLength = 108;
    static constexpr std::size_t maxLength = 411;
    static constexpr std::size_t maxCandidates = 12;
    static constexpr std::size_t maxPerOrigin = 4;  // for `ipv6` and for `lan`

    struct Fields {
        PairingKnock::Lookup lookup{};       // of the knock answered
        PairingKnock::Nonce inReplyTo{};     // the nonce of the knock answered
        std::uint64_t sentAt = 0;            // Unix milliseconds
        PairingKnock::Nonce nonce{};         // fresh, seals the reply
        std::array<std::uint8_t, 32> fingerprint{};
        std::string name;
        std::uint16_t port = 0;
        bool mappingGranted = false;
        TypedPairing::RouterKind routerKind = TypedPairing::RouterKind::unknown;
        std::vector<TypedPairing::MacCandidate> candidates;
        friend bool operator==(const Fields&, const Fields&) = default;
    };

    // Nothing for port 0, a name that is not acceptable, or candidates that break the limits.
    static std::optional<PairingKnockReply> make(Fields fields);
    // Nothing for anything but a well-formed reply under these keys. Whether it answers the knock that
    // was sent (lookup and nonce) is the caller's check.
    static std::optional<PairingKnockReply> open(std::span<const std::uint8_t> datagram, const TypedPairingKeys& keys);

    std::array<std::uint8_t, headerLength> header() const;
    std::optional<std::vector<std::uint8_t>> sealed(const TypedPairingKeys& keys) const;

    const Fields& fields() const noexcept { return fields_; }
    friend bool operator==(const PairingKnockReply&, const PairingKnockReply&) = default;

private:
    explicit PairingKnockReply(Fields fields) : fields_(std::move(fields)) {}
    Fields fields_;
};

}  // namespace velmor::protocol
