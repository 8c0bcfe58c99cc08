/*
 * Writes and reads the hello that opens a session and decides from two of them whether the peers
 * fit together. Hello::compatibility gives a verdict, which rejectReason() maps to the reason a
 * VersionReject carries. Named capabilities have no field of their own: makeAppVersion appends
 * them to the version text and the PeerCapabilities constructor parses them out again, so the two
 * must agree on the " +name" form.
 */
#include "kit/protocol/hello.hpp"

#include <algorithm>

#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/protocol_limits.hpp"

namespace velmor::protocol {

std::optional<PeerRole> peerRoleFromRaw(std::uint8_t raw) noexcept {
    if (raw > 1) return std::nullopt;
    return static_cast<PeerRole>(raw);
}

std::string_view name(PeerRole role) noexcept {
    return role == PeerRole::host ? "host" : "client";
}

std::optional<VideoCodec> videoCodecFromRaw(std::uint8_t raw) noexcept {
    // Codecs are numbered from 1, so 0 is refused as well as 3 and up.
    if (raw == 1 || raw == 2) return static_cast<VideoCodec>(raw);
    return std::nullopt;
}

std::string_view name(VideoCodec codec) noexcept {
    return codec == VideoCodec::hevc ? "hevc" : "h264";
}

Capabilities Capabilities::intersection(const Capabilities& other) const noexcept {
    // Flags 0x07 at 60 fps and 0x0D at 120 fps give 0x05 at 60 fps.
    return Capabilities{codecs & other.codecs, std::min(maxFPS, other.maxFPS)};
}

std::optional<VersionReject::Reason> versionRejectReasonFromRaw(std::uint8_t raw) noexcept {
    if (raw >= 1 && raw <= 4) return static_cast<VersionReject::Reason>(raw);
    return std::nullopt;
}

std::string_view name(VersionReject::Reason reason) noexcept {
    switch (reason) {
        case VersionReject::Reason::hostTooOld:
            return "hostTooOld";
        case VersionReject::Reason::clientTooOld:
            return "clientTooOld";
        case VersionReject::Reason::noCommonCodec:
            return "noCommonCodec";
        case VersionReject::Reason::invalidHello:
            return "invalidHello";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "unknown";
}

void VersionReject::encode(ByteWriter& into) const {
    into.integer(static_cast<std::uint8_t>(reason));
    into.integer(protocolVersion);
}

VersionReject VersionReject::decode(ByteReader& from) {
    VersionReject v;
    v.reason = from.enumeration("reason", versionRejectReasonFromRaw);
    v.protocolVersion = from.integer<std::uint16_t>();
    return v;
}

std::optional<VersionReject::Reason> VersionCompatibility::rejectReason() const noexcept {
    switch (kind) {
        case Kind::compatible:
            return std::nullopt;
        case Kind::updateHostApp:
            return VersionReject::Reason::hostTooOld;
        case Kind::updateClientApp:
            return VersionReject::Reason::clientTooOld;
        case Kind::noCommonCodec:
            return VersionReject::Reason::noCommonCodec;
        // Two hosts or two clients have no reason of their own on the wire and go out as
        // invalidHello.
        case Kind::invalidRoles:
            return VersionReject::Reason::invalidHello;
    }
    return std::nullopt;
}

std::string_view name(VersionCompatibility::Kind kind) noexcept {
    using K = VersionCompatibility::Kind;
    switch (kind) {
        case K::compatible:
            return "compatible";
        case K::updateHostApp:
            return "updateHostApp";
        case K::updateClientApp:
            return "updateClientApp";
        case K::noCommonCodec:
            return "noCommonCodec";
        case K::invalidRoles:
            return "invalidRoles";
    }
    return "unknown";
}

// Neither a space nor a plus passes, so a name can never contain the " +" that separates tokens.
bool PeerCapability::isValidName(std::string_view name) noexcept {
    if (name.empty() || name.size() > 16) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::optional<PeerCapability> PeerCapability::named(std::string_view name) {
    if (!isValidName(name)) return std::nullopt;
    return PeerCapability(std::string(name));
}

PeerCapability PeerCapability::reach() {
    return PeerCapability("reach1");
}
PeerCapability PeerCapability::keys() {
    return PeerCapability("keys1");
}
PeerCapability PeerCapability::password() {
    return PeerCapability("password1");
}
PeerCapability PeerCapability::playing() {
    return PeerCapability("playing1");
}
std::vector<PeerCapability> PeerCapability::standard() {
    return {reach(), keys(), password(), playing()};
}

void Hello::encode(ByteWriter& into) const {
    into.integer(protocolVersion);
    into.integer(static_cast<std::uint8_t>(role));
    into.shortString(appVersion, ProtocolLimits::appVersionBytes, "appVersion");
    into.integer(capabilities.codecs.rawValue);
    into.integer(capabilities.maxFPS);
}

Hello Hello::decode(ByteReader& from) {
    Hello h;
    h.protocolVersion = from.integer<std::uint16_t>();
    h.role = from.enumeration("role", peerRoleFromRaw);
    h.appVersion = from.shortString(ProtocolLimits::appVersionBytes, "appVersion");
    // The byte is taken whole, feature bits included; whether a codec is among them is left to
    // compatibility().
    h.capabilities.codecs = VideoCodecSet(from.integer<std::uint8_t>());
    h.capabilities.maxFPS = from.integer<std::uint16_t>();
    return h;
}

VersionCompatibility Hello::compatibility(const Hello& with) const noexcept {
    // Must come first: the host and client picks below hold only when the two roles differ.
    if (role == with.role) return {VersionCompatibility::Kind::invalidRoles, {}};
    const Hello& host = role == PeerRole::host ? *this : with;
    const Hello& client = role == PeerRole::host ? with : *this;
    // Versions have to be equal, and the older side is told to update: host 3 with client 4 gives
    // updateHostApp, host 4 with client 3 updateClientApp.
    if (host.protocolVersion < client.protocolVersion) return {VersionCompatibility::Kind::updateHostApp, {}};
    if (client.protocolVersion < host.protocolVersion)
        return {VersionCompatibility::Kind::updateClientApp, {}};
    // Masks out the feature bits, which would otherwise pass for a common codec. Flags 0x11 and
    // 0x12 share 0x10, but masked with 0x03 nothing is left, so the result is noCommonCodec.
    constexpr auto codecBits = VideoCodecSet::hevc | VideoCodecSet::h264;
    if ((capabilities.codecs & with.capabilities.codecs & codecBits).isEmpty()) {
        return {VersionCompatibility::Kind::noCommonCodec, {}};
    }
    // The agreed set is built without the mask and so still carries the common feature bits.
    return VersionCompatibility::compatible(capabilities.intersection(with.capabilities));
}

// Each search for " +" starts again from the front because removing one plus can bring up the
// next: "a ++b" becomes "a +b", then "a b". The space stays. When the text is too long only the
// display part is shortened, so no token is cut in half.
std::string Hello::makeAppVersion(std::string_view display, const std::vector<PeerCapability>& capabilities) {
    std::string shown(display);
    // Collapse " +" so the display can never read as a token.
    for (auto at = shown.find(" +"); at != std::string::npos; at = shown.find(" +")) shown.erase(at + 1, 1);

    std::string suffix;
    std::vector<std::string_view> seen;
    for (const auto& c : capabilities) {
        // A repeated name is skipped, since the parser rejects the whole token list over a
        // duplicate.
        if (std::find(seen.begin(), seen.end(), c.name()) != seen.end()) continue;
        seen.push_back(c.name());
        suffix += " +";
        suffix += c.name();
    }
    // Drop whole scalars from the end until the text fits.
    while (!shown.empty() && shown.size() + suffix.size() > ProtocolLimits::appVersionBytes) {
        while (shown.size() > 1 && (static_cast<std::uint8_t>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
        // Removes the byte that starts the scalar once its continuation bytes are gone: for C3 A9
        // the inner loop drops A9 and this line C3.
        shown.pop_back();
    }
    return shown + suffix;
}

// Splits "1.2 +keys1 +reach1" into the display "1.2" and the names keys1 and reach1. Text without
// " +" is all display, with no names, and still counts as well formed.
PeerCapabilities::PeerCapabilities(std::string_view appVersion) {
    const auto start = appVersion.find(" +");
    if (start == std::string_view::npos) {
        display = std::string(appVersion);
        return;
    }
    std::vector<std::string> found;
    bool ok = true;
    std::size_t at = start;
    while (at < appVersion.size()) {
        // True on the first pass by the choice of start; later it catches text after a token that
        // opens no new one, as in "1.2 +keys1 x".
        if (appVersion.substr(at, 2) != " +") {
            ok = false;
            break;
        }
        at += 2;
        // For the last token find returns npos, which min turns into the end of the text.
        const auto end = std::min(appVersion.find(' ', at), appVersion.size());
        const auto token = appVersion.substr(at, end - at);
        if (!PeerCapability::isValidName(token) ||
            std::find(found.begin(), found.end(), token) != found.end()) {
            ok = false;
            break;
        }
        found.emplace_back(token);
        at = end;
    }
    // All or nothing: one bad token discards the good ones too, so "1.2 +keys1 +Bad" keeps its
    // full text as display and announces no names. A valid name that this code does not know is
    // kept.
    if (ok) {
        display = std::string(appVersion.substr(0, start));
        names = std::move(found);
    } else {
        display = std::string(appVersion);
        isWellFormed = false;
    }
}

bool PeerCapabilities::contains(const PeerCapability& capability) const noexcept {
    // Compares whole names, digit included, so "keys2" does not count as "keys1".
    return std::find(names.begin(), names.end(), capability.name()) != names.end();
}

bool PeerCapabilities::isReachCapable() const noexcept {
    return contains(PeerCapability::reach());
}

}  // namespace velmor::protocol
