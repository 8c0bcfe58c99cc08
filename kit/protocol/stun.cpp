/*
 * Builds STUN binding requests and responses, reads the public endpoint out of a response and
 * compares two such answers to classify the router. A response is accepted only if it carries the
 * transaction ID of the request, so the caller must keep that ID until the answer arrives.
 * Building throws on a short ID, while reading reports a bad message as an empty result. All the
 * functions are stateless.
 */
#include "kit/protocol/stun.hpp"

#include <algorithm>
#include <stdexcept>

#include "kit/protocol/big_endian.hpp"
#include "kit/protocol/reach_crypto.hpp"

namespace velmor::protocol {
namespace {

constexpr std::uint16_t bindingRequest = 0x0001;
constexpr std::uint16_t bindingSuccess = 0x0101;
constexpr std::uint16_t xorMappedAddress = 0x0020;
constexpr std::uint16_t padding = 0x0026;
constexpr std::size_t headerLength = 20;

std::uint16_t u16(const std::uint8_t* p) noexcept { return loadBigEndian<std::uint16_t>(p); }
void put16(std::uint8_t* p, std::uint16_t v) noexcept { storeBigEndian(p, v); }

// Magic cookie followed by the transaction ID: what addresses are XORed with.
std::array<std::uint8_t, 16> xorMask(std::span<const std::uint8_t> transactionID) noexcept {
    // The ID must have at least 12 bytes, which is not checked here. An IPv4 address uses just the
    // first four mask bytes, the cookie; an IPv6 address uses the ID as well.
    std::array<std::uint8_t, 16> mask{};
    const auto cookie = ReachBytes::u32(Stun::magicCookie);
    std::copy(cookie.begin(), cookie.end(), mask.begin());
    std::copy_n(transactionID.begin(), Stun::transactionIDLength, mask.begin() + 4);
    return mask;
}

void writeHeader(std::uint8_t* out, std::uint16_t type, std::uint16_t length,
                 std::span<const std::uint8_t> transactionID) {
    // Without this check the copy below would read past the end of a short ID. response calls this
    // before xorMask, so the mask is covered too.
    if (transactionID.size() < Stun::transactionIDLength) {
        throw std::invalid_argument("STUN transaction ID must have 12 bytes");
    }
    put16(out, type);
    put16(out + 2, length);
    const auto cookie = ReachBytes::u32(Stun::magicCookie);
    std::copy(cookie.begin(), cookie.end(), out + 4);
    std::copy_n(transactionID.begin(), Stun::transactionIDLength, out + 8);
}

std::optional<ReachEndpoint> decodeXorMapped(std::span<const std::uint8_t> value,
                                             std::span<const std::uint8_t> transactionID, bool expectV4) noexcept {
    const std::size_t addressLength = expectV4 ? 4 : 16;
    // The value is a zero byte, a family byte, a 2-byte port and the address: 8 bytes for IPv4 and
    // 20 for IPv6.
    if (value.size() != 4 + addressLength) return std::nullopt;
    if (value[0] != 0 || value[1] != (expectV4 ? 1 : 2)) return std::nullopt;
    // The port is XORed with the upper half of the cookie, 0x2112: port 8080 (0x1F90) travels as
    // 0x3E82.
    const auto port = static_cast<std::uint16_t>(u16(value.data() + 2) ^ (Stun::magicCookie >> 16));
    const auto mask = xorMask(transactionID);
    std::array<std::uint8_t, 16> address{};
    for (std::size_t i = 0; i < addressLength; ++i) address[i] = value[4 + i] ^ mask[i];
    return ReachEndpoint::normalizing(std::span(address).first(addressLength), port);
}

}  // namespace

std::array<std::uint8_t, Stun::requestLength> Stun::request(std::span<const std::uint8_t> transactionID) {
    std::array<std::uint8_t, requestLength> out{};
    // The length field leaves out the 20-byte header: 4 bytes of attribute header and 20 of value
    // make 24, and 44 in total. The value bytes stay zero from the initialization.
    writeHeader(out.data(), bindingRequest, 24, transactionID);
    put16(out.data() + 20, padding);
    put16(out.data() + 22, 20);
    return out;
}

std::vector<std::uint8_t> Stun::response(std::span<const std::uint8_t> transactionID, const ReachEndpoint& mapped) {
    const auto address = mapped.address().bytes();
    const std::uint16_t valueLength = static_cast<std::uint16_t>(4 + address.size());
    // An IPv4 answer is 20 + 4 + 8 = 32 bytes and an IPv6 answer 20 + 4 + 20 = 44.
    std::vector<std::uint8_t> out(headerLength + 4 + valueLength);
    writeHeader(out.data(), bindingSuccess, static_cast<std::uint16_t>(4 + valueLength), transactionID);
    put16(out.data() + 20, xorMappedAddress);
    put16(out.data() + 22, valueLength);
    out[24] = 0;
    out[25] = mapped.address().isV4() ? 1 : 2;
    put16(out.data() + 26, static_cast<std::uint16_t>(mapped.port() ^ (magicCookie >> 16)));
    const auto mask = xorMask(transactionID);
    for (std::size_t i = 0; i < address.size(); ++i) out[28 + i] = address[i] ^ mask[i];
    return out;
}

std::optional<ReachEndpoint> Stun::mappedEndpoint(std::span<const std::uint8_t> bytes,
                                                  std::span<const std::uint8_t> transactionID,
                                                  bool expectV4) noexcept {
    if (bytes.size() < headerLength || u16(bytes.data()) != bindingSuccess) return std::nullopt;
    // The stated length must match exactly, so a cut-off message and one with extra bytes at the
    // end are both refused.
    if (u16(bytes.data() + 2) != bytes.size() - headerLength) return std::nullopt;
    if (!ReachBytes::equal(bytes.subspan(4, 4), ReachBytes::u32(magicCookie))) return std::nullopt;
    if (!ReachBytes::equal(bytes.subspan(8, transactionIDLength), transactionID)) return std::nullopt;

    std::optional<ReachEndpoint> mapped;
    int found = 0;
    std::size_t offset = headerLength;
    // The offset never passes the end of the message, which keeps this unsigned subtraction from
    // wrapping; the break below preserves that.
    while (bytes.size() - offset >= 4) {
        const std::uint16_t type = u16(bytes.data() + offset);
        const std::size_t length = u16(bytes.data() + offset + 2);
        const std::size_t start = offset + 4;
        if (length > bytes.size() - start) return std::nullopt;
        if (type == xorMappedAddress) {
            ++found;
            mapped = decodeXorMapped(bytes.subspan(start, length), transactionID, expectV4);
        }
        // Attributes start on 4-byte boundaries, so a value of 5 bytes takes up 8. The length
        // itself does not count the padding.
        const std::size_t padded = (length + 3) / 4 * 4;
        if (padded >= bytes.size() - start) break;  // the value (and any padding) ends the message
        offset = start + padded;
    }
    // Two mapped addresses would be ambiguous, so neither is used. An attribute that fails to
    // decode still counts, and if it is the only one the result is empty.
    if (found != 1) return std::nullopt;
    return mapped;
}

bool Stun::looksLikeStun(std::span<const std::uint8_t> bytes) noexcept { return !bytes.empty() && bytes[0] < 0x40; }

RouterKind Stun::classify(const std::optional<ReachEndpoint>& local, const std::optional<ReachEndpoint>& fromA,
                          const std::optional<ReachEndpoint>& fromB) noexcept {
    // Answers are packed to the front, so the first slot is filled whichever reflector replied.
    const ReachEndpoint* answers[2] = {};
    std::size_t count = 0;
    if (fromA) answers[count++] = &*fromA;
    if (fromB) answers[count++] = &*fromB;
    if (count == 0) return RouterKind::unknown;
    // Every answer received must equal the local endpoint; one match beside a different answer
    // falls through and is classed as symmetric.
    if (local && *answers[0] == *local && (count == 1 || *answers[1] == *local)) return RouterKind::none;
    if (count == 2) return *answers[0] == *answers[1] ? RouterKind::endpointIndependent : RouterKind::symmetric;
    // A single answer that differs from the local endpoint, or has none to compare with, cannot
    // show whether the mapping changes by destination.
    return RouterKind::unknown;
}

}  // namespace velmor::protocol
