// Arbitrary bytes as a pairing knock, its body, its reply, a reply plaintext sealed and opened under fixed
// keys, and a typed endpoint: never a crash, and whatever parses encodes back to the same bytes.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "kit/protocol/byte_codec.hpp"
#include "kit/protocol/pairing_knock.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reach_crypto.hpp"

using namespace velmor::protocol;

namespace {

const TypedPairingKeys keys(TypedPairingCode(TypedPairingCode::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

void bodyRoundTrips(std::span<const std::uint8_t> bytes) {
    if (const auto body = PairingKnock::Body::parse(bytes)) {
        const auto again = body->encoded();
        if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
    }
}

void replyRoundTrips(std::span<const std::uint8_t> bytes) {
    if (const auto reply = PairingKnockReply::open(bytes, keys)) {
        const auto again = reply->sealed(keys);
        if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)PairingKnock::Header::parse(bytes);
    (void)PairingKnock::hasValidRouteTag(bytes, keys.routeKey);
    if (const auto opened = PairingKnock::open(bytes, keys)) bodyRoundTrips(*opened);
    PairingKnock::Plaintext padded{};
    std::copy_n(bytes.begin(), std::min(size, padded.size()), padded.begin());
    bodyRoundTrips(padded);
    replyRoundTrips(bytes);

    // The input as a reply plaintext behind a real header and box.
    std::vector<std::uint8_t> datagram{'V', 'P', 'R', '1'};
    datagram.resize(PairingKnockReply::headerLength, 0);
    const auto box = ReachCrypto::seal(keys.replyKey, std::vector<std::uint8_t>(12, 0), bytes, datagram);
    if (!box) std::abort();
    datagram.insert(datagram.end(), box->begin(), box->end());
    replyRoundTrips(datagram);

    try {
        ByteReader reader(bytes);
        const auto endpoint = TypedPairing::Endpoint::decode(reader);
        ByteWriter writer;
        endpoint.encode(writer);
        if (!std::equal(writer.bytes().begin(), writer.bytes().end(), bytes.begin(), bytes.begin() + reader.position())) {
            std::abort();
        }
    } catch (const ProtocolError&) {
    }
    return 0;
}
