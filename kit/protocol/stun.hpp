#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/protocol/reach_endpoint.hpp"
#include "kit/protocol/router_kind.hpp"

namespace velmor::protocol {

// The small fixed subset of STUN (RFC 5389) that reach from anywhere speaks: one binding request, the
// reading of a success response's XOR-MAPPED-ADDRESS, a matching response builder, and the router
// classification from two reflectors' answers.
struct Stun {
    static constexpr std::uint32_t magicCookie = 0x2112A442;
    static constexpr std::size_t requestLength = 44;
    static constexpr std::size_t transactionIDLength = 12;

    // Binding request with a 20-byte PADDING attribute. Uses the first 12 bytes of the ID; throws
    // std::invalid_argument for fewer.
    static std::array<std::uint8_t, requestLength> request(std::span<const std::uint8_t> transactionID);
    // Binding success response with one XOR-MAPPED-ADDRESS; same ID rule as request.
    static std::vector<std::uint8_t> response(std::span<const std::uint8_t> transactionID,
                                              const ReachEndpoint& mapped);
    // The mapped endpoint of a success response to our request, or nothing for anything malformed,
    // foreign or of the other family.
    static std::optional<ReachEndpoint> mappedEndpoint(std::span<const std::uint8_t> bytes,
                                                       std::span<const std::uint8_t> transactionID,
                                                       bool expectV4) noexcept;
    // The two top bits of a STUN message are zero.
    static bool looksLikeStun(std::span<const std::uint8_t> bytes) noexcept;
    // How the router maps ports, from our local endpoint and the two reflectors' answers.
    static RouterKind classify(const std::optional<ReachEndpoint>& local, const std::optional<ReachEndpoint>& fromA,
                               const std::optional<ReachEndpoint>& fromB) noexcept;
};

}  // namespace velmor::protocol
