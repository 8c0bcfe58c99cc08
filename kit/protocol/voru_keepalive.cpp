/*
 * Builds and opens datagrams that share one shape: a 4-byte magic, the 16-byte handle, an 8-byte
 * counter, a cookie or a flag, and a 32-byte HMAC over all that comes before it. Building fills a
 * ByteWriter in wire order and ends in tagged. Opening goes from the cheap tests to the HMAC and
 * hands out fields only after both, so a refused datagram yields nothing. No state is kept between
 * calls: an opened counter is returned to the caller without being compared with earlier ones.
 */
#include "kit/protocol/voru_keepalive.hpp"

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/reach_crypto.hpp"

#include <algorithm>

namespace velmor::protocol {

namespace {

constexpr std::size_t tagLength = 32;

// A view, not a copy: the text must outlive the span, which holds for the magic and label literals
// passed here.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The message bytes followed by their full HMAC under the key.
template <std::size_t N>
std::array<std::uint8_t, N> tagged(ByteWriter& w, std::span<const std::uint8_t> key) {
    // Computed before the tag is appended, so it covers the message alone. N must be the message
    // plus 32 bytes: the copy below would overrun a smaller array and leave zeros at the end of a
    // larger one.
    const auto tag = ReachCrypto::hmac(key, w.bytes());
    w.raw(tag);
    std::array<std::uint8_t, N> out{};
    std::copy(w.bytes().begin(), w.bytes().end(), out.begin());
    return out;
}

std::array<std::uint8_t, VoruKeepalive::length> withCookie(std::string_view magic, std::span<const std::uint8_t> key,
                                                           const VoruKeepalive::Handle& handle,
                                                           std::uint64_t counter,
                                                           const VoruKeepalive::Cookie& cookie) {
    // 4 + 16 + 8 + 16 + 32 = 76 bytes. The tag covers the magic too, so a keepalive cannot be
    // turned into a challenge of the same length without the key.
    ByteWriter w(VoruKeepalive::length);
    w.raw(bytesOf(magic));
    w.raw(handle);
    w.integer(counter);
    w.raw(cookie);
    return tagged<VoruKeepalive::length>(w, key);
}

// Length, magic, then the handle (in constant time); the tag is checked after these.
bool checked(std::span<const std::uint8_t> datagram, std::size_t length, std::string_view magic,
             const VoruKeepalive::Handle& handle) {
    if (datagram.size() != length) return false;
    // The exact length is known by now, so neither this comparison nor the subspan below runs past
    // the end.
    if (!std::equal(magic.begin(), magic.end(), datagram.begin())) return false;
    return ReachBytes::equal(datagram.subspan(4, handle.size()), handle);
}

// The datagram must have at least 32 bytes, or the subtraction wraps; the callers run checked
// first, which fixes the length.
bool tagIsValid(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> key) {
    const auto body = datagram.first(datagram.size() - tagLength);
    return ReachCrypto::hmacIsValid(datagram.last(tagLength), key, body);
}

}  // namespace

std::array<std::uint8_t, VoruKeepalive::length> VoruKeepalive::keepalive(std::span<const std::uint8_t> key,
                                                                          const Handle& handle,
                                                                          std::uint64_t counter,
                                                                          const Cookie& cookie) {
    return withCookie(keepaliveMagic, key, handle, counter, cookie);
}

std::array<std::uint8_t, VoruKeepalive::length> VoruKeepalive::challenge(std::span<const std::uint8_t> key,
                                                                          const Handle& handle,
                                                                          std::uint64_t counter,
                                                                          const Cookie& cookie) {
    return withCookie(challengeMagic, key, handle, counter, cookie);
}

std::array<std::uint8_t, VoruKeepalive::ackLength> VoruKeepalive::ack(std::span<const std::uint8_t> key,
                                                                      const Handle& handle, std::uint64_t counter,
                                                                      bool held) {
    ByteWriter w(ackLength);
    w.raw(bytesOf(ackMagic));
    w.raw(handle);
    w.integer(counter);
    // Lands at offset 4 + 16 + 8 = 28, where openAck looks for it; with the tag that makes 61
    // bytes.
    w.boolean(held);
    return tagged<ackLength>(w, key);
}

// The same key, handle, source and minute give the same cookie, so it can be computed again for
// comparison and need not be stored.
VoruKeepalive::Cookie VoruKeepalive::cookie(std::span<const std::uint8_t> key, const Handle& handle,
                                            const ReachEndpoint& source, std::uint32_t minute) {
    ByteWriter w(cookieLabel.size() + handle.size() + ReachEndpoint::encodedLengthV6 + 4);
    w.raw(bytesOf(cookieLabel));
    w.raw(handle);
    w.raw(source.encoded());
    w.integer(minute);
    const auto mac = ReachCrypto::hmac(key, w.bytes());
    Cookie out{};
    // The cookie is shorter than the HMAC, so it takes the leading bytes and drops the rest.
    std::copy_n(mac.begin(), out.size(), out.begin());
    return out;
}

std::optional<VoruKeepalive::Challenge> VoruKeepalive::openChallenge(std::span<const std::uint8_t> datagram,
                                                                     std::span<const std::uint8_t> key,
                                                                     const Handle& handle) {
    if (!checked(datagram, length, challengeMagic, handle) || !tagIsValid(datagram, key)) return std::nullopt;
    // Skips magic and handle, 4 + 16 bytes. The counter is then at 20 to 27 and the cookie at 28
    // to 43, right before the tag at 44.
    ByteReader r(datagram.subspan(20));
    Challenge out{};
    out.counter = r.integer<std::uint64_t>();
    std::ranges::copy(r.take(16), out.cookie.begin());
    return out;
}

std::optional<VoruKeepalive::Ack> VoruKeepalive::openAck(std::span<const std::uint8_t> datagram,
                                                         std::span<const std::uint8_t> key, const Handle& handle) {
    if (!checked(datagram, ackLength, ackMagic, handle)) return std::nullopt;
    // A flag other than 0 or 1 is refused even if its tag is right, and before an HMAC is spent on
    // it.
    if (datagram[28] > 1 || !tagIsValid(datagram, key)) return std::nullopt;
    ByteReader r(datagram.subspan(20));
    Ack out{};
    out.counter = r.integer<std::uint64_t>();
    out.held = datagram[28] == 1;
    return out;
}

}  // namespace velmor::protocol
