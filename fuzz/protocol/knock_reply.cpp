// Arbitrary bytes as a knock reply datagram and as a reply plaintext, sealed and opened under fixed keys:
// never a crash, and whatever decodes encodes back to the same bytes.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "kit/protocol/knock_reply.hpp"
#include "kit/protocol/protocol_error.hpp"
#include "kit/protocol/reach_crypto.hpp"

using namespace velmor::protocol;

namespace {

const std::vector<std::uint8_t> replyKey(32, 0x41);
const KnockReply::VoruID voruID{};
const KnockReply::Nonce inReplyTo{};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)KnockReply::open(bytes, replyKey, voruID, inReplyTo);

    std::optional<KnockReply> decoded;
    try {
        decoded = KnockReply::decode(bytes);
        const auto again = decoded->plaintext();
        if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
    } catch (const ProtocolError&) {
    }

    // The same plaintext behind a real header and box opens exactly when it decodes.
    std::vector<std::uint8_t> datagram{'V', 'K', 'R', '1'};
    datagram.insert(datagram.end(), voruID.begin(), voruID.end());
    datagram.insert(datagram.end(), inReplyTo.begin(), inReplyTo.end());
    datagram.insert(datagram.end(), 8 + 12, 0);
    const auto box = ReachCrypto::seal(replyKey, std::vector<std::uint8_t>(12, 0), bytes, datagram);
    if (!box) std::abort();
    datagram.insert(datagram.end(), box->begin(), box->end());
    const auto opened = KnockReply::open(datagram, replyKey, voruID, inReplyTo);
    const bool fits = datagram.size() <= KnockReply::maxLength && datagram.size() >= KnockReply::minLength;
    if (opened.has_value() != (decoded.has_value() && fits)) std::abort();
    if (opened && opened->reply != *decoded) std::abort();
    return 0;
}
