/*
 * Builds the JSON request that registers a typed code and reads the two forms of answer, a reply
 * or a failure. Both readers go through parseObject and insist on the exact set of members, so an
 * answer with an additional member is refused. Bad input comes back as an empty optional, and a
 * caller can try one reader after the other on the same bytes.
 */
#include "kit/transport/pairing/pairing_registration.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "kit/transport/core/transport_support.hpp"

namespace velmor::transport {

namespace {

using Json = nlohmann::json;

std::optional<Json> parseObject(std::span<const std::uint8_t> bytes) {
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // next line tests.
    Json json = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
}

// A JSON number with a whole value from 0 up to, not including, 2^64.
std::optional<std::uint64_t> wholeNumber(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned, so parsed values that get here carry a
    // minus sign; "-0" still gives 0.
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0) return std::nullopt;
        return static_cast<std::uint64_t>(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Accepts 1.5e3 as 1500 and refuses 1.5. The upper bound is 2^64, which a double holds
        // exactly; converting that or more to 64 bits would be undefined. Integers too long for 64
        // bits are parsed as floating point and end here too.
        if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0 || std::trunc(d) != d) return std::nullopt;
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> PairingRegistration::body(const protocol::TypedPairingKeys& keys,
                                                                   std::span<const std::uint8_t> keepaliveKey) {
    if (keepaliveKey.size() != keepaliveKeyLength) return std::nullopt;
    // nlohmann's objects keep their members sorted by name.
    const Json request = {{"keepaliveKey", Base64URL::encode(keepaliveKey)},
                          {"lookupSecret", Base64URL::encode(keys.lookupSecret)},
                          {"v", 1}};
    const auto text = request.dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::optional<PairingRegistration::Reply> PairingRegistration::parseReply(std::span<const std::uint8_t> answer) {
    const auto json = parseObject(answer);
    // The contains tests must come before the lookups below: operator[] on a const object is
    // undefined for a name that is absent.
    if (!json || json->size() != 2 || !json->contains("handle") || !json->contains("expiresAt")) return std::nullopt;
    const auto& handle = (*json)["handle"];
    // get_ref throws for a value of another type, so this test keeps the failure an empty
    // optional.
    if (!handle.is_string()) return std::nullopt;
    auto bytes = Base64URL::decode(handle.get_ref<const std::string&>());
    if (!bytes || bytes->size() != handleLength) return std::nullopt;
    const auto expiresAt = wholeNumber((*json)["expiresAt"]);
    // Only zero is refused; the value is not compared with a clock.
    if (!expiresAt || *expiresAt == 0) return std::nullopt;
    return Reply{std::move(*bytes), *expiresAt};
}

std::optional<PairingRegistration::Failure> PairingRegistration::parseFailure(std::span<const std::uint8_t> answer) {
    const auto json = parseObject(answer);
    if (!json || json->size() != 1 || !json->contains("error")) return std::nullopt;
    const auto& error = (*json)["error"];
    if (!error.is_string()) return std::nullopt;
    const auto& text = error.get_ref<const std::string&>();
    if (text == "bad_request") return Failure::badRequest;
    if (text == "rate_limited") return Failure::rateLimited;
    if (text == "over_capacity") return Failure::overCapacity;
    // An unfamiliar error word gives the same result as a malformed answer.
    return std::nullopt;
}

// These spellings differ from the service's: "rateLimited" here is "rate_limited" in the JSON, so
// parseFailure would not recognise them.
std::string_view name(PairingRegistration::Failure failure) noexcept {
    switch (failure) {
        case PairingRegistration::Failure::badRequest: return "badRequest";
        case PairingRegistration::Failure::rateLimited: return "rateLimited";
        case PairingRegistration::Failure::overCapacity: return "overCapacity";
    }
    return "unknown";
}

}  // namespace velmor::transport
