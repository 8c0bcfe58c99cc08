/*
 * Turns the Mac's published reachability record into bytes and back. Encoding checks the fields
 * before it writes anything; parsing checks each part as it reads and fails on leftover bytes. The
 * layout is positional after a leading version byte, so the two methods must keep the same field
 * order. The sequence, the two times, and the port with its on state are carried as they stand,
 * without being checked against each other, so a parsed record may already have expired.
 */
#include "kit/protocol/reachable_mac_payload.hpp"

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/mac_name.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reach_messages.hpp"

#include <algorithm>

namespace velmor::protocol {

namespace {

// Values of the family byte ahead of the reflected address: 0 means none follows, 4 means an IPv4
// address and port do.
constexpr std::uint8_t noReflected = 0;
constexpr std::uint8_t reflectedV4 = 4;

}  // namespace

bool ReachableMacPayload::isValidRegion(std::string_view label) noexcept {
    // The label rule lives in ReachInfo, while the string reads and writes here are capped by
    // maxRegionBytes. The build breaks if the two limits drift apart.
    static_assert(maxRegionBytes == ReachInfo::regionLabelBytes);
    return ReachInfo::isRegionLabel(label);
}

bool ReachableMacPayload::isValidRegionList(const std::vector<std::string>& labels) noexcept {
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (!isValidRegion(labels[i])) return false;
        // Comparing with later labels is enough, since earlier pairs have been seen. There is no
        // limit on the count here; callers check it first, which also keeps this quadratic search
        // small.
        for (std::size_t j = i + 1; j < labels.size(); ++j) {
            if (labels[i] == labels[j]) return false;
        }
    }
    return true;
}

std::vector<std::uint8_t> ReachableMacPayload::encoded() const {
    // A name is refused, not repaired, so the publisher must clean it beforehand.
    if (!MacName::isAcceptable(name)) throw ProtocolError::invalidValue("name");
    if (ipv6Addresses.size() > maxIPv6Addresses) throw ProtocolError::invalidValue("ipv6Count");
    // These checks don't follow the wire order: with both a bad region and a bad routerKind, this
    // method reports "voruRegions", while parse meets routerKind first and reports that.
    if (voruRegions.size() > maxVoruRegions || !isValidRegionList(voruRegions)) {
        throw ProtocolError::invalidValue("voruRegions");
    }
    if (routerKind > maxRouterKind) throw ProtocolError::invalidValue("routerKind");
    ByteWriter w(maxBytes);
    w.integer(version);
    w.raw(fingerprint);
    w.shortString(name, MacName::maxBytes, "name");
    w.integer(sequence);
    w.integer(writtenAt);
    w.integer(validUntil);
    w.boolean(isReachOn);
    w.integer(port);
    // The limit checked above makes this cast lossless.
    w.integer(static_cast<std::uint8_t>(ipv6Addresses.size()));
    for (const auto& address : ipv6Addresses) w.raw(address);
    if (reflectedIPv4) {
        w.integer(reflectedV4);
        w.raw(reflectedIPv4->address);
        w.integer(reflectedIPv4->port);
    } else {
        w.integer(noReflected);
    }
    w.integer(routerKind);
    w.integer(static_cast<std::uint8_t>(voruRegions.size()));
    for (const auto& region : voruRegions) w.shortString(region, maxRegionBytes, "voruRegion");
    // The limits above hold field by field; this one bounds their sum, matching the size parse
    // accepts.
    if (w.size() > maxBytes) throw ProtocolError::fieldTooLong("payload", w.size(), maxBytes);
    return w.take();
}

ReachableMacPayload ReachableMacPayload::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > maxBytes) throw ProtocolError::fieldTooLong("payload", bytes.size(), maxBytes);
    ByteReader r(bytes);
    // Read before everything else because the meaning of the remaining bytes depends on it.
    if (r.integer<std::uint8_t>() != version) throw ProtocolError::invalidValue("version");
    ReachableMacPayload out;
    std::ranges::copy(r.take(out.fingerprint.size()), out.fingerprint.begin());
    const auto nameBytes = r.shortBytes(MacName::maxBytes, "name");
    // Tests the raw bytes before they become the name, so a name that encoded would refuse is
    // refused here too.
    if (!MacName::isAcceptable(std::span<const std::uint8_t>(nameBytes))) throw ProtocolError::invalidValue("name");
    out.name.assign(nameBytes.begin(), nameBytes.end());
    out.sequence = r.integer<std::uint64_t>();
    out.writtenAt = r.integer<std::uint64_t>();
    out.validUntil = r.integer<std::uint64_t>();
    out.isReachOn = r.boolean("flags");
    out.port = r.integer<std::uint16_t>();
    const auto ipv6Count = r.integer<std::uint8_t>();
    // Checked before the loop, so a false count can't make the list grow past four addresses.
    if (ipv6Count > maxIPv6Addresses) throw ProtocolError::invalidValue("ipv6Count");
    for (std::uint8_t i = 0; i < ipv6Count; ++i) {
        std::array<std::uint8_t, 16> address{};
        std::ranges::copy(r.take(address.size()), address.begin());
        out.ipv6Addresses.push_back(address);
    }
    const auto family = r.integer<std::uint8_t>();
    // An unknown family has no known length, so the fields after it couldn't be located; parsing
    // has to stop.
    if (family != noReflected && family != reflectedV4) throw ProtocolError::invalidValue("reflectedFamily");
    if (family == reflectedV4) {
        ReflectedIPv4 reflected;
        std::ranges::copy(r.take(reflected.address.size()), reflected.address.begin());
        reflected.port = r.integer<std::uint16_t>();
        out.reflectedIPv4 = reflected;
    }
    out.routerKind = r.integer<std::uint8_t>();
    if (out.routerKind > maxRouterKind) throw ProtocolError::invalidValue("routerKind");
    const auto regionCount = r.integer<std::uint8_t>();
    if (regionCount > maxVoruRegions) throw ProtocolError::invalidValue("voruRegionCount");
    for (std::uint8_t i = 0; i < regionCount; ++i) out.voruRegions.push_back(r.shortString(maxRegionBytes, "voruRegion"));
    // Runs once the list is complete because duplicates show only across labels. shortString
    // limits the length, and this adds the character rule and rejects empty labels.
    if (!isValidRegionList(out.voruRegions)) throw ProtocolError::invalidValue("voruRegions");
    if (!r.atEnd()) throw ProtocolError::trailingBytes(r.remaining());
    return out;
}

}  // namespace velmor::protocol
