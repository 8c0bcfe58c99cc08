// Arbitrary bytes as a session stream, fed to frame decoders bound to each stream and to none, whole and
// in chunks whose sizes the bytes choose. Every message must encode back to exactly the frame it came from
// and decode again to itself; chunking must not change the messages, the failure or what stays buffered.
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "kit/protocol/frame_decoder.hpp"

using namespace velmor::protocol;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Outcome {
    std::vector<Message> messages;
    std::optional<ProtocolError> failure;
    std::size_t buffered = 0;
};

// Frame by frame: every message is checked against the bytes it was cut from.
Outcome oneByOne(std::optional<Channel> channel, std::span<const std::uint8_t> stream) {
    FrameDecoder decoder(channel);
    decoder.append(stream);
    Outcome out;
    std::size_t at = 0;
    try {
        while (auto m = decoder.next()) {
            const auto frame = m->encodedFrame();
            check(frame.size() <= stream.size() - at);
            check(std::equal(frame.begin(), frame.end(), stream.begin() + static_cast<std::ptrdiff_t>(at)));
            const auto payload = std::span<const std::uint8_t>(frame).subspan(Message::frameHeaderLength);
            check(Message::decode(m->type(), payload) == *m);
            check(!channel || m->channel() == *channel);
            at += frame.size();
            out.messages.push_back(std::move(*m));
        }
        out.buffered = decoder.bufferedByteCount();
        check(out.buffered == stream.size() - at);
    } catch (const ProtocolError& e) {
        out.failure = e;
        check(decoder.failure() == e);
        check(decoder.bufferedByteCount() == 0);
    }
    return out;
}

Outcome chunked(std::optional<Channel> channel, std::span<const std::uint8_t> stream, std::uint8_t seed) {
    FrameDecoder decoder(channel);
    Outcome out;
    std::size_t at = 0;
    std::size_t step = seed;
    try {
        while (at < stream.size()) {
            step = (step * 37 + 11) % 257;
            const auto n = std::min<std::size_t>(step + 1, stream.size() - at);
            for (auto& m : decoder.consume(stream.subspan(at, n))) out.messages.push_back(std::move(m));
            at += n;
        }
        out.buffered = decoder.bufferedByteCount();
    } catch (const ProtocolError& e) {
        out.failure = e;
        check(decoder.failure() == e);
        check(decoder.bufferedByteCount() == 0);
        // A failed decoder stays failed.
        bool again = false;
        try {
            decoder.consume(stream.first(0));
        } catch (const ProtocolError& e2) {
            again = e2 == e;
        }
        check(again);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t seed = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    for (auto channel : {std::optional<Channel>(Channel::control), std::optional<Channel>(Channel::input),
                         std::optional<Channel>()}) {
        const auto whole = oneByOne(channel, stream);
        const auto pieces = chunked(channel, stream, seed);
        check(pieces.failure == whole.failure);
        if (!whole.failure) {
            check(pieces.messages == whole.messages);
            check(pieces.buffered == whole.buffered);
        } else {
            // Messages of the failing chunk are withheld, so the chunked ones are a prefix.
            check(pieces.messages.size() <= whole.messages.size());
            check(std::equal(pieces.messages.begin(), pieces.messages.end(), whole.messages.begin()));
        }
    }
    return 0;
}
