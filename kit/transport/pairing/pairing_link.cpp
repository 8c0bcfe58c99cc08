/*
 * Turns a pairing payload into one line of link text and parses such a line back, refusing it at
 * the first rule it breaks. Writing checks the payload, then joins base64url fields in a fixed
 * order. Reading goes from the outside in: length, scheme, host, the set of keys, the version,
 * then each value, and ends in the same value checks that writing uses. Nothing is kept between
 * calls, and each refusal is thrown as an error whose kind names the rule.
 */
#include "kit/transport/pairing/pairing_link.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>

#include "kit/transport/core/display_name.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::transport {

namespace {

using Kind = PairingPayloadError::Kind;

// Only the writer uses this; read() takes scheme and host apart itself, so that it can ignore
// their letter case.
constexpr std::string_view prefix = "velmor://pair?";
// A key's position here is its slot in read(), where a structured binding names the slots in this
// same order. Swapping two keys here alone would hand one field's text to another field's parser.
constexpr std::array<std::string_view, 6> keys = {"v", "t", "f", "n", "a", "p"};

std::string lowercasedASCII(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Empty input counts as valid; an empty host name is refused later by checkValue.
bool isValidUTF8(std::span<const std::uint8_t> bytes) {
    const auto length = static_cast<std::int32_t>(bytes.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // U8_NEXT moves i past the sequence it reads and sets c negative when that sequence is
        // ill-formed.
        U8_NEXT(bytes.data(), i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// Yields at least one piece, and keeps empty ones: "v=1&" gives "v=1" and "", and read() refuses
// the second as malformed because it has no '='.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Digits only, no leading zero, at most 65535; the leading-zero rule also refuses 0.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    // Five digits give at most 99999, so the sum below cannot overflow; 65536 gets through the
    // loop and fails the range test after it.
    if (text.empty() || text.front() == '0' || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The order of the tests decides which error a payload with several faults reports: token, name,
// addresses, then port.
void checkValue(std::size_t tokenSize, const std::string& hostName, std::size_t addressCount, std::uint16_t port) {
    if (tokenSize != PairingLink::tokenByteCount) throw PairingPayloadError(Kind::invalidToken);
    // The limit counts bytes, not characters. A name that sanitizing would change is refused
    // rather than changed, so both sides hold the same text.
    if (hostName.empty() || hostName.size() > PairingLink::maxHostNameBytes ||
        DisplayName::sanitized(hostName) != hostName) {
        throw PairingPayloadError(Kind::invalidHostName);
    }
    if (addressCount == 0 || addressCount > PairingLink::maxAddresses) throw PairingPayloadError(Kind::invalidAddress);
    if (port == 0) throw PairingPayloadError(Kind::invalidPort);
}

std::span<const std::uint8_t> utf8Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The message carries the kind's name and nothing of the link, so the token does not reach whoever
// prints it.
PairingPayloadError::PairingPayloadError(Kind kind)
    : support::Error("pairing link refused: " + std::string(name(kind))), kind_(kind) {}

std::string_view name(PairingPayloadError::Kind kind) noexcept {
    switch (kind) {
        case Kind::tooLong: return "tooLong";
        case Kind::wrongScheme: return "wrongScheme";
        case Kind::wrongHost: return "wrongHost";
        case Kind::malformedQuery: return "malformedQuery";
        case Kind::unsupportedVersion: return "unsupportedVersion";
        case Kind::missingField: return "missingField";
        case Kind::duplicateField: return "duplicateField";
        case Kind::unknownField: return "unknownField";
        case Kind::invalidToken: return "invalidToken";
        case Kind::invalidFingerprint: return "invalidFingerprint";
        case Kind::invalidHostName: return "invalidHostName";
        case Kind::invalidAddress: return "invalidAddress";
        case Kind::invalidPort: return "invalidPort";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // about a kind that has no name here.
    return "unknown";
}

PairingPayload PairingLink::make(std::vector<std::uint8_t> token, const CertificateFingerprint& hostFingerprint,
                                 std::string hostName, std::vector<IPAddress> addresses, std::uint16_t port) {
    // Has to run before the moves below, which empty the arguments it measures.
    checkValue(token.size(), hostName, addresses.size(), port);
    return PairingPayload{std::move(token), hostFingerprint, std::move(hostName), std::move(addresses), port};
}

void PairingLink::check(const PairingPayload& payload) {
    checkValue(payload.token.size(), payload.hostName, payload.addresses.size(), payload.port);
}

std::string PairingLink::url(const PairingPayload& payload) {
    // The limits checked here also bound the text: a 128-byte name becomes 171 characters, and
    // sixteen 16-byte addresses take 16 * 22 + 15 commas = 367, together 538 of the 2048 that
    // read() accepts.
    check(payload);
    std::string link(prefix);
    link += "v=1&t=";
    link += Base64URL::encode(payload.token);
    link += "&f=";
    link += Base64URL::encode(payload.hostFingerprint.bytes());
    link += "&n=";
    link += Base64URL::encode(utf8Bytes(payload.hostName));
    link += "&a=";
    // Unpadded base64url contains no ',', '&' or '=', so the separators cannot be mistaken for
    // part of a value.
    for (std::size_t i = 0; i < payload.addresses.size(); ++i) {
        if (i > 0) link += ',';
        link += Base64URL::encode(payload.addresses[i].bytes());
    }
    link += "&p=";
    link += std::to_string(payload.port);
    return link;
}

PairingPayload PairingLink::read(std::string_view url) {
    // Tested first, so the splitting and decoding below handle at most 2048 bytes.
    if (url.size() > maxURLLength) throw PairingPayloadError(Kind::tooLong);

    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || lowercasedASCII(url.substr(0, schemeEnd)) != "velmor") {
        throw PairingPayloadError(Kind::wrongScheme);
    }
    const auto rest = url.substr(schemeEnd + 3);
    const auto hostEnd = rest.find('?');
    // The host is all the text up to '?', so "PAIR" passes while "pair/" is refused as wrongHost.
    if (hostEnd == std::string_view::npos || lowercasedASCII(rest.substr(0, hostEnd)) != "pair") {
        throw PairingPayloadError(Kind::wrongHost);
    }

    std::array<std::optional<std::string_view>, keys.size()> values;
    for (const auto piece : split(rest.substr(hostEnd + 1), '&')) {
        // The first '=' ends the key; later ones stay in the value.
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) throw PairingPayloadError(Kind::malformedQuery);
        const auto key = piece.substr(0, equals);
        const auto known = std::find(keys.begin(), keys.end(), key);
        if (known == keys.end()) throw PairingPayloadError(Kind::unknownField);
        auto& slot = values[static_cast<std::size_t>(known - keys.begin())];
        // The optional records that a key was seen even if its value is empty, so "t=" followed by
        // another "t=" is a duplicate.
        if (slot) throw PairingPayloadError(Kind::duplicateField);
        slot = piece.substr(equals + 1);
    }
    // Runs after all pieces are read, so an unknown or repeated key is reported ahead of a missing
    // one, and all three ahead of an unsupported version.
    if (!std::all_of(values.begin(), values.end(), [](const auto& v) { return v.has_value(); })) {
        throw PairingPayloadError(Kind::missingField);
    }
    const auto& [version, tokenText, fingerprintText, nameText, addressText, portText] = values;

    if (*version != "1") throw PairingPayloadError(Kind::unsupportedVersion);

    auto token = Base64URL::decode(*tokenText);
    if (!token) throw PairingPayloadError(Kind::invalidToken);

    const auto fingerprintBytes = Base64URL::decode(*fingerprintText);
    const auto fingerprint =
        fingerprintBytes ? CertificateFingerprint::fromBytes(*fingerprintBytes) : std::nullopt;
    if (!fingerprint) throw PairingPayloadError(Kind::invalidFingerprint);

    const auto nameBytes = Base64URL::decode(*nameText);
    // Base64url can carry arbitrary bytes, so the name has to prove to be UTF-8 before it is
    // treated as text.
    if (!nameBytes || !isValidUTF8(*nameBytes)) throw PairingPayloadError(Kind::invalidHostName);
    std::string hostName(nameBytes->begin(), nameBytes->end());

    std::vector<IPAddress> addresses;
    // Order and repeats are kept; the count is limited only in make().
    for (const auto piece : split(*addressText, ',')) {
        const auto bytes = Base64URL::decode(piece);
        const auto address = bytes ? IPAddress::fromBytes(*bytes) : std::nullopt;
        if (!address) throw PairingPayloadError(Kind::invalidAddress);
        addresses.push_back(*address);
    }

    const auto port = parsePort(*portText);
    if (!port) throw PairingPayloadError(Kind::invalidPort);

    // Applies the size rules not tested above: a token that decodes to 15 bytes gets this far and
    // is refused here, after a bad port would have been reported.
    return make(std::move(*token), *fingerprint, std::move(hostName), std::move(addresses), *port);
}

}  // namespace velmor::transport
