// Session frame encode and decode for a small input message and a 1 MiB clipboard text, beside a plain
// memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/protocol/frame_decoder.hpp"

using namespace velmor::protocol;

namespace {

// Times the encoding and decoding of pointer moves and of a large clipboard text, then plain
// copies of the clipboard frame as a baseline. The decoding benchmarks encode their input before
// the loop, so only decoding is measured. Those that use a FrameDecoder keep one across all
// iterations, so the bytes fed in each pass must end on a frame boundary, or a remainder would run
// into the next pass.
constexpr std::size_t framesPerBatch = 1000;

// Lays the frames end to end with nothing between them, so the decoder has to find each boundary
// itself. The first coordinate runs from 0 to 999 while the second stays 2.5, so the frames are
// not all alike.
std::vector<std::uint8_t> pointerMoveStream() {
    std::vector<std::uint8_t> stream;
    for (std::size_t i = 0; i < framesPerBatch; ++i) {
        const auto frame = Message(PointerMove{static_cast<float>(i), 2.5F}).encodedFrame();
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

void EncodePointerMove(benchmark::State& state) {
    const Message m = PointerMove{100.5F, 200.25F};
    for (auto _ : state) benchmark::DoNotOptimize(m.encodedFrame());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(EncodePointerMove);

// Many small frames arriving in one chunk, as a busy input stream delivers them.
void DecodePointerMoveBatch(benchmark::State& state) {
    const auto stream = pointerMoveStream();
    FrameDecoder decoder(Channel::input);
    for (auto _ : state) {
        auto messages = decoder.consume(stream);
        benchmark::DoNotOptimize(messages.data());
    }
    // One iteration decodes the whole batch, so 10 iterations count as 10,000 items. This keeps
    // the item rate comparable with DecodePointerMoveSingly.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * framesPerBatch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(DecodePointerMoveBatch);

// One frame per chunk, as a quiet input stream delivers them.
void DecodePointerMoveSingly(benchmark::State& state) {
    const auto frame = Message(PointerMove{100.5F, 200.25F}).encodedFrame();
    FrameDecoder decoder(Channel::input);
    for (auto _ : state) {
        auto messages = decoder.consume(frame);
        benchmark::DoNotOptimize(messages.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(DecodePointerMoveSingly);

// The payload alone, without the decoder's result list.
void DecodePointerMovePayload(benchmark::State& state) {
    const auto frame = Message(PointerMove{100.5F, 200.25F}).encodedFrame();
    // A view into frame, not a copy, so frame must outlive it. With the header cut off, the
    // message type has to be passed to decode by hand and must match what was encoded.
    const auto payload = std::span<const std::uint8_t>(frame).subspan(Message::frameHeaderLength);
    for (auto _ : state) benchmark::DoNotOptimize(Message::decode(MessageType::pointerMove, payload));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(DecodePointerMovePayload);

// Built on the first call and shared from then on. The benchmarks make that first call during
// their preparation, so filling the text is not timed.
const std::string& clipboardText() {
    static const std::string text = [] {
        std::string t(1 << 20, 'x');
        // Breaks up the run of x at every 97th position: index 0 gets a, index 97 gets t (97 % 26
        // = 19) and index 194 gets m (194 % 26 = 12).
        for (std::size_t i = 0; i < t.size(); i += 97) t[i] = static_cast<char>('a' + i % 26);
        return t;
    }();
    return text;
}

void EncodeClipboard1MiB(benchmark::State& state) {
    const Message m = ClipboardText{clipboardText()};
    for (auto _ : state) benchmark::DoNotOptimize(m.encodedFrame());
    // The encoded frames are not kept, so the size is computed: 1,048,576 + 9 = 1,048,585 bytes
    // per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (clipboardText().size() + 9)));
}
BENCHMARK(EncodeClipboard1MiB);

void DecodeClipboard1MiB(benchmark::State& state) {
    const auto frame = Message(ClipboardText{clipboardText()}).encodedFrame();
    FrameDecoder decoder(Channel::control);
    for (auto _ : state) {
        auto messages = decoder.consume(frame);
        benchmark::DoNotOptimize(messages.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(DecodeClipboard1MiB);

// The same frame arriving in 16 KiB pieces, so the decoder has to gather it.
void DecodeClipboard1MiBIn16KiBChunks(benchmark::State& state) {
    const auto frame = Message(ClipboardText{clipboardText()}).encodedFrame();
    const std::span<const std::uint8_t> all(frame);
    FrameDecoder decoder(Channel::control);
    for (auto _ : state) {
        for (std::size_t at = 0; at < all.size(); at += 16384) {
            // The min shortens the last piece, since subspan must not reach past the end. A frame
            // of 1,048,585 bytes would give 64 full pieces and a last one of 9. Only that last
            // piece completes the message.
            auto messages = decoder.consume(all.subspan(at, std::min<std::size_t>(16384, all.size() - at)));
            benchmark::DoNotOptimize(messages.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(DecodeClipboard1MiBIn16KiBChunks);

void Memcpy1MiB(benchmark::State& state) {
    const auto frame = Message(ClipboardText{clipboardText()}).encodedFrame();
    // Allocated once before the loop, so this measures the copy alone; MemcpyFresh1MiB adds the
    // allocation.
    std::vector<std::uint8_t> copy(frame.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy. The
        // line above has to expose the pointer first for this to cover the buffer.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(Memcpy1MiB);

// A fresh vector per copy, as the decoder's string must be.
void MemcpyFresh1MiB(benchmark::State& state) {
    const auto frame = Message(ClipboardText{clipboardText()}).encodedFrame();
    for (auto _ : state) {
        // Allocated, filled and freed within each pass, so the allocator's work is part of the
        // time.
        std::vector<std::uint8_t> copy(frame.begin(), frame.end());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(MemcpyFresh1MiB);

}  // namespace
