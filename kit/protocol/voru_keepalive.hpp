#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kit/protocol/move_message.hpp"
#include "kit/protocol/reach_endpoint.hpp"

namespace velmor::protocol {

// The datagrams by which the Mac keeps its registration alive at the rendezvous service: keepalive,
// the service's challenge, and its acknowledgement; all tagged with the registered keepalive key.
struct VoruKeepalive {
    using Handle = std::array<std::uint8_t, 16>;
    using Cookie = MoveMessage::Cookie;

    static constexpr std::size_t length = 76;     // keepalive and challenge
    static constexpr std::size_t ackLength = 61;
    static constexpr std::string_view keepaliveMagic = "VKA1";
    static constexpr std::string_view challengeMagic = "VKC1";
    static constexpr std::string_view ackMagic = "VKK1";
    // Mixed into every rendezvous cookie.
    static constexpr std::string_view cookieLabel = "velmor-voru-cookie-v1";
    static_assert(cookieLabel.size() == 21);

    struct Challenge {
        std::uint64_t counter;
        Cookie cookie;
        friend bool operator==(const Challenge&, const Challenge&) = default;
    };
    struct Ack {
        std::uint64_t counter;
        bool held;
        friend bool operator==(const Ack&, const Ack&) = default;
    };

    static std::array<std::uint8_t, length> keepalive(std::span<const std::uint8_t> key, const Handle& handle,
                                                      std::uint64_t counter, const Cookie& cookie);
    // The service's side; the Mac only opens challenges.
    static std::array<std::uint8_t, length> challenge(std::span<const std::uint8_t> key, const Handle& handle,
                                                      std::uint64_t counter, const Cookie& cookie);
    static std::array<std::uint8_t, ackLength> ack(std::span<const std::uint8_t> key, const Handle& handle,
                                                   std::uint64_t counter, bool held);
    // The service's cookie for one source in one minute; the Mac echoes cookies and never computes them.
    static Cookie cookie(std::span<const std::uint8_t> key, const Handle& handle, const ReachEndpoint& source,
                         std::uint32_t minute);

    // The handle is checked before the tag.
    static std::optional<Challenge> openChallenge(std::span<const std::uint8_t> datagram,
                                                  std::span<const std::uint8_t> key, const Handle& handle);
    static std::optional<Ack> openAck(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> key,
                                      const Handle& handle);
};

}  // namespace velmor::protocol
