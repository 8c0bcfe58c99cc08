/*
 * Builds, compares and serializes the reach key, the move token and the host's reach state. Each
 * encode writes its fields in the order the matching decode reads them, with no field tags, so
 * both sides must change together. The key and token have fixed widths and need only a length
 * check when built from outside bytes. ReachInfo varies in length and runs the same validate
 * before writing and after reading, so neither direction lets a value through that breaks its
 * rules.
 */
#include "kit/protocol/reach_messages.hpp"

#include <algorithm>
#include <ostream>

#include "kit/protocol/reach_crypto.hpp"

namespace velmor::protocol {

std::optional<ReachKey> ReachKey::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != byteCount) return std::nullopt;
    ReachKey k;
    std::copy(bytes.begin(), bytes.end(), k.bytes_.begin());
    return k;
}

ReachKey ReachKey::random() {
    ReachKey k;
    ReachRandom::fill(k.bytes_);
    return k;
}

void ReachKey::encode(ByteWriter& into) const {
    into.raw(bytes_);
}

ReachKey ReachKey::decode(ByteReader& from) {
    ReachKey k;
    auto b = from.take(byteCount);
    std::copy(b.begin(), b.end(), k.bytes_.begin());
    return k;
}

// Goes through ReachBytes::equal because the array's own == may stop at the first differing byte,
// and its timing would then depend on the key.
bool operator==(const ReachKey& a, const ReachKey& b) noexcept {
    return ReachBytes::equal(a.bytes_, b.bytes_);
}

std::ostream& operator<<(std::ostream& out, const ReachKey& key) {
    return out << key.description();
}

std::optional<MoveToken> MoveToken::make(std::span<const std::uint8_t> sessionID,
                                         std::span<const std::uint8_t> token) {
    if (sessionID.size() != fieldBytes || token.size() != fieldBytes) return std::nullopt;
    MoveToken t;
    std::copy(sessionID.begin(), sessionID.end(), t.sessionID_.begin());
    std::copy(token.begin(), token.end(), t.token_.begin());
    return t;
}

MoveToken MoveToken::random() {
    MoveToken t;
    ReachRandom::fill(t.sessionID_);
    ReachRandom::fill(t.token_);
    return t;
}

void MoveToken::encode(ByteWriter& into) const {
    into.raw(sessionID_);
    into.raw(token_);
}

// Session identifier first, then token, 16 bytes each. Both have the same width, so swapping them
// would still decode without an error.
MoveToken MoveToken::decode(ByteReader& from) {
    MoveToken t;
    auto s = from.take(fieldBytes);
    auto k = from.take(fieldBytes);
    std::copy(s.begin(), s.end(), t.sessionID_.begin());
    std::copy(k.begin(), k.end(), t.token_.begin());
    return t;
}

bool operator==(const MoveToken& a, const MoveToken& b) noexcept {
    // The identifier is compared the plain way, and a mismatch there skips the token. The secret
    // token goes through ReachBytes::equal.
    return a.sessionID_ == b.sessionID_ && ReachBytes::equal(a.token_, b.token_);
}

std::ostream& operator<<(std::ostream& out, const MoveToken& token) {
    return out << token.description();
}

bool ReachInfo::isRegionLabel(std::string_view label) noexcept {
    if (label.empty() || label.size() > regionLabelBytes) return false;
    // The ranges are spelled out so that the result doesn't depend on the locale. "eu1" passes,
    // "EU1" and "eu-1" don't.
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

namespace {

void checkRegions(const std::vector<std::string>& regions) {
    // Checked first, so the pairwise search for duplicates below handles at most four labels, or
    // six comparisons.
    if (regions.size() > ReachInfo::maxRegions) detail::throwInvalidValue("region");
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (!ReachInfo::isRegionLabel(regions[i])) detail::throwInvalidValue("region");
        for (std::size_t j = 0; j < i; ++j) {
            if (regions[j] == regions[i]) detail::throwInvalidValue("region");
        }
    }
}

void writeRegions(ByteWriter& into, const std::vector<std::string>& regions) {
    // The cast can't lose anything because ReachInfo::encode has validated the list to at most
    // maxRegions entries.
    into.integer(static_cast<std::uint8_t>(regions.size()));
    for (const auto& r : regions) into.shortString(r, ReachInfo::regionLabelBytes, "region");
}

std::vector<std::string> readRegions(ByteReader& from) {
    auto count = from.integer<std::uint8_t>();
    // Refuses a large count before any memory is reserved for it. Label characters and duplicates
    // are left to validate, which decode calls at the end.
    if (count > ReachInfo::maxRegions) detail::throwInvalidValue("regionCount");
    std::vector<std::string> regions;
    regions.reserve(count);
    for (std::uint8_t i = 0; i < count; ++i)
        regions.push_back(from.shortString(ReachInfo::regionLabelBytes, "region"));
    return regions;
}

}  // namespace

void ReachInfo::validate() const {
    // Throws when exactly one of "port is 0" and "is off" holds: on with port 0, or off with port
    // 443. Off with port 0 passes, and so does on with port 443.
    if ((port == 0) != !isOn) detail::throwInvalidValue("port");
    if (ipv6Addresses.size() > maxAddresses) detail::throwInvalidValue("ipv6");
    checkRegions(voruRegions);
    checkRegions(relayRegions);
}

void ReachInfo::encode(ByteWriter& into) const {
    // Runs before the first write, so an invalid value leaves the writer untouched. The narrowing
    // casts of the counts below rely on it too.
    validate();
    into.integer(static_cast<std::uint8_t>(isOn ? 1 : 0));
    into.integer(port);
    into.integer(static_cast<std::uint8_t>(ipv6Addresses.size()));
    for (const auto& a : ipv6Addresses) into.raw(a);
    writeRegions(into, voruRegions);
    writeRegions(into, relayRegions);
}

ReachInfo ReachInfo::decode(ByteReader& from) {
    ReachInfo info;
    auto flags = from.integer<std::uint8_t>();
    // Only 0 and 1 are accepted, so the other bits can't be set unnoticed.
    if (flags > 1) detail::throwInvalidValue("flags");
    info.isOn = flags == 1;
    info.port = from.integer<std::uint16_t>();
    auto count = from.integer<std::uint8_t>();
    // Must precede the resize, which would otherwise allocate whatever count the input claims.
    if (count > maxAddresses) detail::throwInvalidValue("ipv6Count");
    info.ipv6Addresses.resize(count);
    for (auto& a : info.ipv6Addresses) {
        auto b = from.take(a.size());
        std::copy(b.begin(), b.end(), a.begin());
    }
    info.voruRegions = readRegions(from);
    info.relayRegions = readRegions(from);
    // Catches what the reads above don't check: the port against the on state, label characters
    // and repeated regions. Bytes after the last region stay in the reader for the caller.
    info.validate();
    return info;
}

}  // namespace velmor::protocol
