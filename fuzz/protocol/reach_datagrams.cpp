// Arbitrary bytes as punch, move, relay and rendezvous keepalive datagrams: never a crash, and whatever
// verifies signs back to the same bytes.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "kit/protocol/move_message.hpp"
#include "kit/protocol/punch.hpp"
#include "kit/protocol/reach_crypto.hpp"
#include "kit/protocol/relay_bind.hpp"
#include "kit/protocol/voru_keepalive.hpp"

using namespace velmor::protocol;

namespace {

const std::vector<std::uint8_t> key(32, 0x51);
const VoruKeepalive::Handle handle{};

template <class A, class B>
bool same(const A& a, const B& b) {
    return std::equal(std::begin(a), std::end(a), std::begin(b), std::end(b));
}

// The input with its last 32 bytes replaced by a valid tag, so that the checks behind the tag are reached.
std::vector<std::uint8_t> retagged(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    if (out.size() < 32) return out;
    const auto tag = ReachCrypto::hmac(key, std::span(out).first(out.size() - 32));
    std::copy(tag.begin(), tag.end(), out.end() - 32);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto tagged = retagged(input);
    for (const std::span<const std::uint8_t> bytes : {input, std::span<const std::uint8_t>(tagged)}) {
        (void)Punch::isPunch(bytes);
        const auto peeked = MoveMessage::peek(bytes);
        if (const auto move = MoveMessage::verify(bytes, key)) {
            if (!peeked || !same(move->signedBytes(key), bytes)) std::abort();
        }
        if (const auto relay = RelayBind::verify(bytes, key)) {
            if (!same(relay->signedBytes(key), bytes)) std::abort();
        }
        if (size >= 20) {
            // Checked against the handle the datagram itself carries, so the tag is reached too.
            VoruKeepalive::Handle carried{};
            std::copy_n(bytes.begin() + 4, carried.size(), carried.begin());
            if (const auto challenge = VoruKeepalive::openChallenge(bytes, key, carried)) {
                if (!same(VoruKeepalive::challenge(key, carried, challenge->counter, challenge->cookie), bytes)) {
                    std::abort();
                }
            }
            if (const auto ack = VoruKeepalive::openAck(bytes, key, carried)) {
                if (!same(VoruKeepalive::ack(key, carried, ack->counter, ack->held), bytes)) std::abort();
            }
        }
        (void)VoruKeepalive::openChallenge(bytes, key, handle);
    }
    return 0;
}
