// Arbitrary bytes as a knock datagram, a knock plaintext, and a plaintext sealed and opened under fixed
// keys: never a crash, only a ProtocolError or nothing, and whatever decodes encodes back to the same bytes.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "kit/protocol/knock_envelope.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reach_crypto.hpp"

using namespace velmor::protocol;

namespace {

const std::vector<std::uint8_t> knockKey(32, 0x31);
const std::vector<std::uint8_t> routeKey(32, 0x32);

void decodesBackToItself(std::span<const std::uint8_t> bytes) {
    try {
        const auto plaintext = KnockPlaintext::decode(bytes);
        const auto again = plaintext.encoded();
        if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
    } catch (const ProtocolError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (const auto envelope = KnockEnvelope::parse(bytes)) {
        (void)envelope->routeTagIsValid(routeKey);
        if (const auto opened = envelope->open(knockKey)) decodesBackToItself(*opened);
    }
    decodesBackToItself(bytes);

    // The input as the start of a plaintext, padded, sealed and opened again.
    KnockPlaintext::Bytes padded{};
    std::copy_n(bytes.begin(), std::min(size, padded.size()), padded.begin());
    const KnockEnvelope::Tag tag{};
    const KnockEnvelope::Nonce nonce{};
    const auto datagram = KnockEnvelope::seal("VKN1", tag, routeKey, knockKey, size, nonce, padded);
    if (!datagram) std::abort();
    const auto envelope = KnockEnvelope::parse(*datagram);
    if (!envelope || !envelope->routeTagIsValid(routeKey)) std::abort();
    const auto opened = envelope->open(knockKey);
    if (!opened || *opened != padded) std::abort();
    decodesBackToItself(*opened);
    return 0;
}
