/*
 * Classifies raw IPv4 and IPv6 addresses by range and converts endpoints between bytes and checked
 * values. Input bytes pass through ReachAddress::fromBytes, which accepts 4 bytes or 16 unmapped
 * ones, so an IPv4 address has one stored form and equality and hashing agree on it. The
 * normalizing functions first shorten a mapped address, while the decode functions throw on one. A
 * ReachEndpoint then adds a port, and each way of building one refuses port 0.
 */
#include "kit/protocol/reach_endpoint.hpp"

#include <algorithm>
#include <cstring>

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/protocol_error.hpp"

namespace velmor::protocol {
namespace {

constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Works by exclusion: an address is global unless a range below claims it. The first test drops
// 0/8, 10/8, loopback and everything from 224 up, which covers multicast and broadcast.
bool isGlobalV4(const std::uint8_t* a) noexcept {
    const std::uint8_t b0 = a[0], b1 = a[1], b2 = a[2];
    if (b0 == 0 || b0 == 10 || b0 == 127 || b0 >= 224) return false;
    // The mask keeps the top two bits of the second byte, so 100.64 to 100.127 match: 127 & 0xc0
    // is 64, but 128 & 0xc0 is 128.
    if (b0 == 100 && (b1 & 0xc0) == 64) return false;   // 100.64.0.0/10
    if (b0 == 169 && b1 == 254) return false;            // 169.254.0.0/16
    if (b0 == 172 && (b1 & 0xf0) == 16) return false;    // 172.16.0.0/12
    if (b0 == 192 && b1 == 168) return false;            // 192.168.0.0/16
    if (b0 == 192 && b1 == 0 && b2 == 2) return false;   // 192.0.2.0/24
    if (b0 == 198 && b1 == 51 && b2 == 100) return false;  // 198.51.100.0/24
    if (b0 == 203 && b1 == 0 && b2 == 113) return false;   // 203.0.113.0/24
    return true;
}

// Works the other way round from IPv4: only 2000::/3, first byte 0x20 to 0x3f, can pass, and the
// documentation ranges are then cut out. Loopback, fc00::/7 and fe80::/10 fail the first test.
bool isGlobalV6(const std::uint8_t* a) noexcept {
    if ((a[0] & 0xe0) != 0x20) return false;                                      // 2000::/3
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // 2001:db8::/32
    if (a[0] == 0x3f && a[1] == 0xff && (a[2] & 0xf0) == 0) return false;          // 3fff::/20
    return true;
}

bool isPrivateV4(const std::uint8_t* a) noexcept {
    return a[0] == 10 || (a[0] == 100 && (a[1] & 0xc0) == 64) || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
           (a[0] == 192 && a[1] == 168);
}

bool isPrivateV6(const std::uint8_t* a) noexcept {
    return (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);  // fc00::/7, fe80::/10
}

// Order matters: the shifted seed enters the sum, so the same words in another order generally
// give another hash.
std::size_t mix(std::size_t seed, std::size_t value) noexcept {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

bool isGlobalUnicastAddress(std::span<const std::uint8_t> address) noexcept {
    if (address.size() == 4) return isGlobalV4(address.data());
    if (address.size() != 16) return false;
    if (ReachAddress::isMapped(address)) return isGlobalV4(address.data() + 12);
    return isGlobalV6(address.data());
}

bool isPrivateAddress(std::span<const std::uint8_t> address) noexcept {
    if (address.size() == 4) return isPrivateV4(address.data());
    if (address.size() != 16) return false;
    if (ReachAddress::isMapped(address)) return isPrivateV4(address.data() + 12);
    return isPrivateV6(address.data());
}

bool ReachAddress::isMapped(std::span<const std::uint8_t> bytes) noexcept {
    // The length test runs first, so memcmp never reads past a shorter span.
    return bytes.size() == 16 && std::memcmp(bytes.data(), mappedPrefix, sizeof mappedPrefix) == 0;
}

std::optional<ReachAddress> ReachAddress::fromBytes(std::span<const std::uint8_t> bytes) noexcept {
    // The length check also keeps the copy below inside the 16-byte storage_.
    if ((bytes.size() != 4 && bytes.size() != 16) || isMapped(bytes)) return std::nullopt;
    ReachAddress address;
    // For IPv4 the last 12 bytes of storage_ stay zero. operator== compares the whole array and
    // relies on that.
    std::copy(bytes.begin(), bytes.end(), address.storage_.begin());
    address.size_ = static_cast<std::uint8_t>(bytes.size());
    return address;
}

std::optional<ReachAddress> ReachAddress::normalizing(std::span<const std::uint8_t> bytes) noexcept {
    // The 4 bytes left after the prefix can't count as mapped again, so fromBytes accepts them.
    if (isMapped(bytes)) return fromBytes(bytes.subspan(12));
    return fromBytes(bytes);
}

ReachAddress ReachAddress::decode(std::uint8_t family, ByteReader& reader) {
    std::size_t width = 0;
    if (family == 4) {
        width = 4;
    } else if (family == 6) {
        width = 16;
    } else {
        throw ProtocolError::invalidValue("family");
    }
    auto address = fromBytes(reader.take(width));
    // The width is already right here, so this rejects the IPv4-mapped form: on the wire such an
    // address must be sent as family 4.
    if (!address) throw ProtocolError::invalidValue("address");
    return *address;
}

std::size_t ReachAddress::hash() const noexcept {
    std::size_t seed = size_;
    // Sizes 4 and 16 are multiples of 4, so each copy stays inside the address: one word for IPv4,
    // four for IPv6. The words are read in host byte order, so the hash is for use in memory, not
    // for storing or sending.
    for (std::size_t i = 0; i < size_; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, storage_.data() + i, 4);
        seed = mix(seed, word);
    }
    return seed;
}

std::optional<ReachEndpoint> ReachEndpoint::make(const ReachAddress& address, std::uint16_t port) noexcept {
    if (port == 0) return std::nullopt;
    return ReachEndpoint(address, port);
}

std::optional<ReachEndpoint> ReachEndpoint::normalizing(std::span<const std::uint8_t> address,
                                                        std::uint16_t port) noexcept {
    auto normal = ReachAddress::normalizing(address);
    if (!normal) return std::nullopt;
    return make(*normal, port);
}

ReachEndpoint ReachEndpoint::decode(ByteReader& reader) {
    const auto family = reader.integer<std::uint8_t>();
    const auto address = ReachAddress::decode(family, reader);
    const auto port = reader.integer<std::uint16_t>();
    if (port == 0) throw ProtocolError::invalidValue("port");
    return ReachEndpoint(address, port);
}

ReachEndpoint ReachEndpoint::decodeWhole(std::span<const std::uint8_t> encoded) {
    ByteReader reader(encoded);
    auto endpoint = decode(reader);
    // decode stops after one endpoint. A caller handing over a whole string must have nothing
    // left, so surplus bytes are an error here.
    if (!reader.atEnd()) throw ProtocolError::trailingBytes(reader.remaining());
    return endpoint;
}

std::vector<std::uint8_t> ReachEndpoint::encoded() const {
    std::vector<std::uint8_t> out;
    out.reserve(encodedLengthV6);
    out.push_back(address_.isV4() ? 4 : 6);
    const auto bytes = address_.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
    // High byte first: port 51820 is 0xca6c and goes out as 0xca, 0x6c.
    out.push_back(static_cast<std::uint8_t>(port_ >> 8));
    out.push_back(static_cast<std::uint8_t>(port_));
    return out;
}

std::size_t ReachEndpoint::hash() const noexcept { return mix(address_.hash(), port_); }

}  // namespace velmor::protocol
