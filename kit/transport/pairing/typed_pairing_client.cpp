/*
 * Finds the Mac for a typed code: TypedPairingKnockFinder::find gathers the device's candidates,
 * has knock seal them, sends the datagram through the carrier, checks the answer with accept,
 * dials, and turns the reply into credentials with payload. The Knock value links these steps: its
 * keys and nonce are what accept compares against, and the keys also supply the payload's token. A
 * step that yields nothing ends the search with a TypedPairingFind kind. lanAddresses and
 * localTarget read an opened reply and are not called by find itself.
 */
#include "kit/transport/pairing/typed_pairing_client.hpp"

#include <unicode/ucasemap.h>

#include <cmath>
#include <memory>

#include "kit/transport/core/display_name.hpp"

namespace velmor::transport {

namespace {

using protocol::PairingKnock;
using protocol::PairingKnockReply;

// Unicode case folding, for comparing names ignoring case; nothing when the text cannot be folded.
std::optional<std::string> folded(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                            &ucasemap_close);
    if (U_FAILURE(status)) return std::nullopt;
    // Three output bytes for each input byte plus one for a terminator, so a 4-byte name gets 13
    // bytes; a longer result takes the second pass below.
    std::string out(text.size() * 3 + 1, '\0');
    const auto length = ucasemap_utf8FoldCase(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                              static_cast<int32_t>(text.size()), &status);
    // The failed first call still returns the full length needed. The status must be reset,
    // because ICU functions do nothing when handed a failure code.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(length) + 1, '\0');
        ucasemap_utf8FoldCase(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                              static_cast<int32_t>(text.size()), &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Cuts the padding, whose size depends on the input: a one-byte and a three-byte spelling that
    // fold to the same text must compare equal.
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

std::optional<TypedPairingClient::Knock> TypedPairingClient::knock(
    const protocol::TypedPairingCode& code, protocol::TypedPairing::RouterKind routerKind,
    std::vector<protocol::TypedPairing::Candidate> candidates, std::chrono::system_clock::time_point now,
    std::optional<PairingKnock::Nonce> nonce) {
    protocol::TypedPairingKeys keys(code);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const auto sentAt = millis < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(millis);
    const auto body = PairingKnock::Body::make(routerKind, std::move(candidates));
    if (!body) return std::nullopt;
    const auto datagram = PairingKnock::seal(*body, keys, sentAt, nonce);
    if (!datagram) return std::nullopt;
    // The nonce argument may be empty, so the nonce in use is read back from the sealed header for
    // accept to compare.
    const auto header = PairingKnock::Header::parse(*datagram);
    if (!header) return std::nullopt;
    return Knock{std::vector<std::uint8_t>(datagram->begin(), datagram->end()), keys, header->nonce, now};
}

std::optional<PairingKnockReply> TypedPairingClient::accept(std::span<const std::uint8_t> datagram,
                                                            const Knock& knock,
                                                            std::chrono::system_clock::time_point receivedAt) {
    auto reply = PairingKnockReply::open(datagram, knock.keys);
    if (!reply) return std::nullopt;
    const auto& fields = reply->fields();
    // The lookup ties the reply to the code and inReplyTo to this very knock, so a reply to an
    // earlier knock with the same code fails here.
    if (!ConstantTime::equal(fields.lookup, knock.keys.lookup) || !ConstantTime::equal(fields.inReplyTo, knock.nonce)) {
        return std::nullopt;
    }
    // Both times are the device's own, so the Mac's clock plays no part: waits from -1 s to 10 s
    // pass, both ends included.
    const auto waited = receivedAt - knock.sentAt;
    if (waited < -std::chrono::system_clock::duration(replyJitter) ||
        waited > std::chrono::system_clock::duration(replyWindow)) {
        return std::nullopt;
    }
    // This check does compare the two clocks. Converting the unsigned milliseconds to double first
    // lets the difference go negative before fabs.
    const double replySeconds = static_cast<double>(fields.sentAt) / 1000.0;
    const double receivedSeconds = std::chrono::duration<double>(receivedAt.time_since_epoch()).count();
    if (std::fabs(replySeconds - receivedSeconds) > static_cast<double>(clockWindow.count())) return std::nullopt;
    return reply;
}

std::vector<IPAddress> TypedPairingClient::lanAddresses(const PairingKnockReply& reply) {
    std::vector<IPAddress> out;
    for (const auto& candidate : reply.fields().candidates) {
        if (candidate.origin != protocol::TypedPairing::MacCandidateOrigin::lan) continue;
        if (const auto address = IPAddress::fromBytes(candidate.endpoint.address())) out.push_back(*address);
    }
    return out;
}

PairingPayload TypedPairingClient::payload(const PairingKnockReply& reply, const protocol::TypedPairingKeys& keys,
                                           std::vector<IPAddress> addresses, std::uint16_t port) {
    const auto fingerprint = CertificateFingerprint::fromBytes(reply.fields().fingerprint);
    if (!fingerprint) throw PairingPayloadError(PairingPayloadError::Kind::invalidFingerprint);
    auto name = DisplayName::sanitized(reply.fields().name);
    return PairingLink::make(std::vector<std::uint8_t>(keys.token.begin(), keys.token.end()), *fingerprint,
                             std::move(name), std::move(addresses), port);
}

std::optional<TypedPairingClient::NearbyMac> TypedPairingClient::localTarget(const PairingKnockReply& reply,
                                                                             const std::vector<NearbyMac>& nearby) {
    const auto wanted = folded(DisplayName::sanitized(reply.fields().name));
    // Without this return, a nearby name that also cannot be folded would match, as two empty
    // optionals are equal.
    if (!wanted) return std::nullopt;
    const NearbyMac* match = nullptr;
    for (const auto& mac : nearby) {
        if (folded(DisplayName::sanitized(mac.name)) != wanted) continue;
        if (match) return std::nullopt;  // two Macs of that name: neither is chosen
        match = &mac;
    }
    // Tested after the loop, so a namesake without an address or port still makes the name
    // ambiguous.
    if (!match || match->addresses.empty() || match->port == 0) return std::nullopt;
    return *match;
}

asio::awaitable<TypedPairingFind> TypedPairingKnockFinder::find(protocol::TypedPairingCode code) {
    using Kind = TypedPairingFind::Kind;
    auto own = co_await candidates_();
    // Must be read before the next line moves the list away.
    const bool noCandidates = own.candidates.empty();
    const auto knock = TypedPairingClient::knock(code, own.routerKind, std::move(own.candidates), now_());
    if (!knock) co_return TypedPairingFind::of(noCandidates ? Kind::serviceUnreachable : Kind::unreachable);

    const auto answer = co_await carrier_->send(*knock);
    switch (answer.kind) {
        case TypedPairingKnockAnswer::Kind::unreachable: co_return TypedPairingFind::of(Kind::serviceUnreachable);
        case TypedPairingKnockAnswer::Kind::noReply: co_return TypedPairingFind::of(Kind::noMac);
        case TypedPairingKnockAnswer::Kind::reply: break;
    }
    // The clock is read again here, so the measured wait includes the time the carrier took.
    const auto reply = TypedPairingClient::accept(answer.datagram, *knock, now_());
    if (!reply) co_return TypedPairingFind::of(Kind::noMac);

    const auto dialed = co_await dial_(*reply);
    if (!dialed) co_return TypedPairingFind::of(Kind::unreachable);
    try {
        co_return TypedPairingFind::found(TypedPairingClient::payload(*reply, knock->keys, dialed->addresses, dialed->port));
    } catch (const PairingPayloadError&) {
        co_return TypedPairingFind::of(Kind::unreachable);
    }
}

}  // namespace velmor::transport
