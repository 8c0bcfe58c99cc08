/*
 * Builds and checks the fixed 77-byte move datagrams and the cookies they carry. The layout is 4
 * magic bytes, 16 of session, 1 of channel, 8 of counter and 16 of cookie, 45 in all, followed by
 * a 32-byte tag over those 45. A receiver can peek at the session to find the right token, then
 * verify with it. Cookies are recomputed from a key and the flow's details when checked, so none
 * needs to be stored.
 */
#include "kit/protocol/move_message.hpp"

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/reach_crypto.hpp"

#include <algorithm>

namespace velmor::protocol {

namespace {

constexpr std::size_t signedPart = 45;

// Reads four bytes without a bounds check, so callers must check the length first, as both do.
std::optional<MoveMessage::Kind> kindOf(std::span<const std::uint8_t> datagram) noexcept {
    for (const auto kind : {MoveMessage::Kind::move, MoveMessage::Kind::challenge}) {
        const auto magic = MoveMessage::magic(kind);
        if (std::equal(magic.begin(), magic.end(), datagram.begin())) return kind;
    }
    return std::nullopt;
}

}  // namespace

std::optional<MoveMessage::Channel> MoveMessage::channelFromRaw(std::uint8_t raw) noexcept {
    if (raw == 1) return Channel::quic;
    if (raw == 2) return Channel::video;
    return std::nullopt;
}

MoveMessage::Bytes MoveMessage::signedBytes(std::span<const std::uint8_t> token) const {
    ByteWriter w(length);
    const auto m = magic(kind);
    w.raw({reinterpret_cast<const std::uint8_t*>(m.data()), m.size()});
    w.raw(sessionID);
    w.integer(static_cast<std::uint8_t>(channel));
    w.integer(counter);
    w.raw(cookie);
    // The tag covers what has been written so far, so every field must precede it, in the order
    // verify reads them.
    const auto tag = ReachCrypto::hmac(token, w.bytes());
    w.raw(tag);
    Bytes out{};
    std::copy(w.bytes().begin(), w.bytes().end(), out.begin());
    return out;
}

std::optional<std::pair<MoveMessage::Kind, MoveMessage::SessionID>> MoveMessage::peek(
    std::span<const std::uint8_t> datagram) noexcept {
    if (datagram.size() != length) return std::nullopt;
    const auto kind = kindOf(datagram);
    if (!kind) return std::nullopt;
    SessionID session{};
    // The result is unauthenticated: it can select a token, but proves nothing about the sender.
    std::copy_n(datagram.begin() + 4, session.size(), session.begin());
    return std::pair{*kind, session};
}

std::optional<MoveMessage> MoveMessage::verify(std::span<const std::uint8_t> datagram,
                                               std::span<const std::uint8_t> token) {
    if (datagram.size() != length) return std::nullopt;
    const auto kind = kindOf(datagram);
    if (!kind) return std::nullopt;
    // Offset 20 follows the 4 magic bytes and 16 session bytes.
    const auto channel = channelFromRaw(datagram[20]);
    if (!channel) return std::nullopt;
    // Checked before any field is copied into the result.
    if (!ReachCrypto::hmacIsValid(datagram.subspan(signedPart), token, datagram.first(signedPart))) {
        return std::nullopt;
    }
    ByteReader r(datagram.subspan(4));
    MoveMessage out;
    out.kind = *kind;
    std::ranges::copy(r.take(16), out.sessionID.begin());
    // Skips the channel byte, already converted above, to bring the reader to the counter.
    r.take(1);
    out.channel = *channel;
    out.counter = r.integer<std::uint64_t>();
    std::ranges::copy(r.take(16), out.cookie.begin());
    return out;
}

MoveMessage::Cookie MoveMessage::makeCookie(std::span<const std::uint8_t> key, const SessionID& sessionID,
                                            Channel channel, const ReachEndpoint& source, std::uint32_t minute) {
    ByteWriter w(cookieLabel.size() + 16 + 1 + ReachEndpoint::encodedLengthV6 + 4);
    w.raw({reinterpret_cast<const std::uint8_t*>(cookieLabel.data()), cookieLabel.size()});
    w.raw(sessionID);
    w.integer(static_cast<std::uint8_t>(channel));
    w.raw(source.encoded());
    w.integer(minute);
    const auto mac = ReachCrypto::hmac(key, w.bytes());
    Cookie out{};
    // Keeps the first 16 of the 32 HMAC bytes.
    std::copy_n(mac.begin(), out.size(), out.begin());
    return out;
}

bool MoveMessage::cookieIsValid(std::span<const std::uint8_t> given, std::span<const std::uint8_t> key,
                                const SessionID& sessionID, Channel channel, const ReachEndpoint& source,
                                std::uint32_t minute) {
    // A cookie made in minute 100 matches here during 100 and through the earlier-minute check
    // during 101; in 102 neither matches.
    if (ReachBytes::equal(given, makeCookie(key, sessionID, channel, source, minute))) return true;
    // At minute 0 there is no earlier minute: wrapping would accept a cookie of minute 2^32 - 1.
    return minute > 0 && ReachBytes::equal(given, makeCookie(key, sessionID, channel, source, minute - 1));
}

}  // namespace velmor::protocol
