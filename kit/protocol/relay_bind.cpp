/*
 * Writes and checks fixed-layout relay datagrams that end in a 32-byte HMAC tag. signedBytes and
 * verify share one byte layout, so a change to it must be made in both and in the two length
 * constants. verify returns a message only after the tag has matched.
 */
#include "kit/protocol/relay_bind.hpp"

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/reach_crypto.hpp"

#include <algorithm>

namespace velmor::protocol {

namespace {

constexpr std::size_t tagLength = 32;

// Reads four bytes without checking the size, so the caller must first make sure they are there,
// as verify does.
std::optional<RelayBind::Kind> bindKindOf(std::span<const std::uint8_t> datagram) noexcept {
    for (const auto kind : {RelayBind::Kind::bind, RelayBind::Kind::cookie, RelayBind::Kind::ack}) {
        const auto magic = RelayBind::magic(kind);
        if (std::equal(magic.begin(), magic.end(), datagram.begin())) return kind;
    }
    return std::nullopt;
}

}  // namespace

std::optional<RelayBind::Side> RelayBind::sideFromRaw(std::uint8_t raw) noexcept {
    if (raw == 1) return Side::mac;
    if (raw == 2) return Side::client;
    return std::nullopt;
}

std::vector<std::uint8_t> RelayBind::signedBytes(std::span<const std::uint8_t> bindKey) const {
    ByteWriter w(length);
    const auto m = magic(kind);
    w.raw({reinterpret_cast<const std::uint8_t*>(m.data()), m.size()});
    w.raw(sessionID);
    w.integer(static_cast<std::uint8_t>(side));
    w.integer(static_cast<std::uint8_t>(channel));
    w.integer(counter);
    // The layout is 4 + 16 + 1 + 1 + 8 + 16 bytes plus the 32-byte tag, 78 in all; an ack drops
    // the cookie and has 62.
    if (kind != Kind::ack) w.raw(cookie);
    const auto tag = ReachCrypto::hmac(bindKey, w.bytes());
    w.raw(tag);
    return w.take();
}

std::optional<RelayBind> RelayBind::verify(std::span<const std::uint8_t> datagram,
                                           std::span<const std::uint8_t> bindKey) {
    if (datagram.size() < 4) return std::nullopt;
    const auto kind = bindKindOf(datagram);
    if (!kind) return std::nullopt;
    if (datagram.size() != (*kind == Kind::ack ? ackLength : length)) return std::nullopt;
    // Side and channel follow the 4-byte magic and the 16-byte session ID, hence offsets 20 and
    // 21.
    const auto side = sideFromRaw(datagram[20]);
    const auto channel = MoveMessage::channelFromRaw(datagram[21]);
    if (!side || !channel) return std::nullopt;
    const auto body = datagram.first(datagram.size() - tagLength);
    if (!ReachCrypto::hmacIsValid(datagram.last(tagLength), bindKey, body)) return std::nullopt;
    ByteReader r(body.subspan(4));
    RelayBind out;
    out.kind = *kind;
    std::ranges::copy(r.take(16), out.sessionID.begin());
    // Steps over the side and channel bytes already read above, so that the counter is read from
    // offset 22.
    r.take(2);
    out.side = *side;
    out.channel = *channel;
    out.counter = r.integer<std::uint64_t>();
    if (*kind != Kind::ack) std::ranges::copy(r.take(16), out.cookie.begin());
    return out;
}

}  // namespace velmor::protocol
