#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/router_kind.hpp"

namespace velmor::protocol {

struct OpenedKnockReply;

// The Mac's sealed answer to a knock: where it can be reached, whether its router granted a mapping and
// whether it has started binding to the device's relay. Bound to the knock by its voru identifier and nonce.
struct KnockReply {
    enum class Origin : std::uint8_t { ipv6 = 1, routerMapping = 2, reflected = 3, lan = 4 };
    static std::optional<Origin> originFromRaw(std::uint8_t raw) noexcept;

    struct Candidate {
        Origin origin;
        ReachEndpoint endpoint;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    static constexpr std::string_view magic = "VKR1";
    static constexpr std::size_t headerLength = 52;
    static constexpr std::size_t minLength = 71;
    static constexpr std::size_t maxLength = 311;
    static constexpr std::size_t maxCandidates = 12;
    static constexpr std::size_t maxPerOrigin = 4;  // for `ipv6` and for `lan`
    using VoruID = std::array<std::uint8_t, 16>;
    using Nonce = std::array<std::uint8_t, 12>;

    bool mappingGranted = false;
    bool relayBindsStarted = false;
    RouterKind routerKind = RouterKind::unknown;
    std::vector<Candidate> candidates;

    // Throws ProtocolError ("candidates") when the value breaks the candidate rules.
    std::vector<std::uint8_t> plaintext() const;
    // Throws ProtocolError naming the first faulty field.
    static KnockReply decode(std::span<const std::uint8_t> plaintext);

    // The datagram; throws the plaintext's ProtocolError, or invalidValue "seal" for a reply key that is
    // not 32 bytes.
    std::vector<std::uint8_t> sealed(std::span<const std::uint8_t> replyKey, const VoruID& voruID,
                                     const Nonce& inReplyTo, std::uint64_t sentAt, const Nonce& nonce) const;

    // Nothing for anything but a well-formed reply to this knock (voru identifier and nonce) under this key.
    static std::optional<OpenedKnockReply> open(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> replyKey,
                                      std::span<const std::uint8_t> voruID, std::span<const std::uint8_t> inReplyTo);

    friend bool operator==(const KnockReply&, const KnockReply&) = default;
};

// An opened reply with the Mac's send time (Unix milliseconds), which the caller checks against its clock.
struct OpenedKnockReply {
    KnockReply reply;
    std::uint64_t sentAt;
    friend bool operator==(const OpenedKnockReply&, const OpenedKnockReply&) = default;
};

}  // namespace velmor::protocol

template <>
struct std::hash<velmor::protocol::KnockReply::Candidate> {
    std::size_t operator()(const velmor::protocol::KnockReply::Candidate& c) const noexcept {
        return c.endpoint.hash() * 31 + static_cast<std::size_t>(c.origin);
    }
};
