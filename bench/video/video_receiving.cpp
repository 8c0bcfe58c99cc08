// The device end of the video road: datagrams per second through open + assemble + deliver, and the
// decode time of one frame at 1178×2556 (sample buffer + libavcodec).
#include <benchmark/benchmark.h>

#include <mutex>

#include "kit/video/picture_decompressor.hpp"
#include "kit/video/video_decoder.hpp"
#include "kit/video/video_encoder.hpp"
#include "kit/video/video_receiver_core.hpp"

namespace {

using namespace velmor;
using Bytes = std::vector<std::uint8_t>;

// One key for the whole process, drawn at the first call. sealedStream seals with it and
// BM_ReceiveDatagrams hands the same one to the receiver core, which could not open the datagrams
// under another key.
const protocol::VideoFlowKey& flowKey() {
    static const auto key = protocol::VideoFlowKey::random();
    return key;
}

// Sealed datagrams of `frames` frames of `frameBytes` bytes each, keyframe first, as the sender cuts them.
std::vector<Bytes> sealedStream(int frames, std::size_t frameBytes) {
    // A single sealer covers the whole stream, so its state runs on from frame to frame. The 3 has
    // to be the same number that BM_ReceiveDatagrams gives the receiver core.
    protocol::VideoDatagramSealer sealer(flowKey().bytes(), 3, protocol::VideoFlowDirection::hostToClient);
    std::vector<Bytes> datagrams;
    for (int n = 0; n < frames; ++n) {
        // Frame 5, for example, gets number 5, capture time 5000 and a payload filled with the
        // byte 5; n == 0 alone is the keyframe.
        const video::EncodedFrame frame{static_cast<std::uint32_t>(n), 1000ULL * n, n == 0, protocol::VideoCodec::h264,
                                        Bytes(frameBytes, static_cast<std::uint8_t>(n))};
        for (const auto& fragment : video::FramePacketizer::fragments(frame, 1166)) {
            const auto header = protocol::VideoPacketHeader{frame.isKeyframe, false, 0}.encoded();
            // Sized for header and fragment together, so the two copies fill it exactly and the
            // seal covers both as one plaintext.
            Bytes plaintext(header.size() + fragment.size());
            std::copy(header.begin(), header.end(), plaintext.begin());
            std::copy(fragment.begin(), fragment.end(), plaintext.begin() + static_cast<std::ptrdiff_t>(header.size()));
            datagrams.push_back(sealer.seal(plaintext));
        }
    }
    return datagrams;
}

// Sealing happens once, before the loop; the measured part is the receive calls alone, over all
// datagrams of the 64 frames.
void BM_ReceiveDatagrams(benchmark::State& state) {
    const auto frameBytes = static_cast<std::size_t>(state.range(0));
    const auto datagrams = sealedStream(64, frameBytes);
    std::int64_t delivered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass replays the same sealed datagrams, so it needs a core that has seen none of
        // them. Building it with the timer paused keeps its setup out of the result.
        video::VideoReceiverCore core(flowKey(), 3, video::VideoReceiverConfiguration{}, false,
                                      video::Instant{std::chrono::seconds(1)});
        state.ResumeTiming();
        for (const auto& d : datagrams) {
            // The instant equals the one the core was built with, so no time passes for the core
            // during a pass.
            delivered += static_cast<std::int64_t>(core.receive(d, video::Instant{std::chrono::seconds(1)}).frames.size());
        }
    }
    // Each pass must deliver all 64 frames: ten iterations have to end at 640. Any other total
    // reports an error, since a rate over lost frames would mean nothing.
    if (delivered != static_cast<std::int64_t>(state.iterations()) * 64) {
        state.SkipWithError("frames went missing");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(datagrams.size()));
    // Counts frame payload only, without packet headers or what sealing adds: 64 × 10'000 =
    // 640'000 bytes per iteration for the smaller argument.
    state.SetBytesProcessed(state.iterations() * 64 * static_cast<std::int64_t>(frameBytes));
    state.counters["datagrams/s"] = benchmark::Counter(static_cast<double>(state.iterations() * datagrams.size()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveDatagrams)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// Encoded frames of a moving picture at the device's resolution.
std::vector<video::EncodedFrame> encodedFrames(protocol::VideoCodec codec, int width, int height, int count) {
    std::mutex mutex;
    std::vector<video::EncodedFrame> frames;
    video::VideoEncoderConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.codec = codec;
    configuration.bitrate = 12'000'000;
    {
        // The callback refers to `mutex` and `frames`, so both are declared outside this block and
        // outlive the encoder. The lock is there because frames may be handed over on the
        // encoder's own thread.
        video::VideoEncoder encoder(configuration, [&](video::EncodedFrame f) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(f));
        });
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
        for (int i = 0; i < count; ++i) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
                    // The casts wrap at 256, which keeps the pattern moving: x = 250 in picture 2
                    // gives 258, stored as 2.
                    p[0] = static_cast<std::uint8_t>(x + i * 4);
                    p[1] = static_cast<std::uint8_t>(y + i * 2);
                    p[2] = static_cast<std::uint8_t>((x ^ y) + i);
                    p[3] = 0;
                }
            }
            encoder.encode(video::PixelBuffer{width, height, width * 4, pixels}, 1000ULL * i);
        }
        // Waits for the pictures still being compressed, so their frames are in the list before it
        // is returned.
        encoder.flush();
    }
    return frames;
}

// Encodes 30 pictures up front, then decodes one frame per iteration in stream order, because
// later frames build on earlier ones.
void BM_DecodeFrame(benchmark::State& state) {
    const auto codec = state.range(0) == 0 ? protocol::VideoCodec::h264 : protocol::VideoCodec::hevc;
    const auto frames = encodedFrames(codec, 1178, 2556, 30);
    std::size_t next = 0;
    video::VideoDecoder decoder;
    auto decompressor = video::makeLivePictureDecompressor();
    std::int64_t pictures = 0;
    for (auto _ : state) {
        if (next == frames.size()) {
            // Start over at the keyframe with a fresh decoder, outside the timing.
            state.PauseTiming();
            // Sample buffer builder and decompressor start over together, so neither carries state
            // from the end of the stream into its beginning.
            decoder.reset();
            decompressor = video::makeLivePictureDecompressor();
            next = 0;
            state.ResumeTiming();
        }
        pictures += static_cast<std::int64_t>(decompressor->decompress(decoder.sampleBuffer(frames[next++])).size());
    }
    // A total over all iterations, not an average per frame.
    state.counters["pictures"] = static_cast<double>(pictures);
    state.SetLabel(codec == protocol::VideoCodec::h264 ? "h264 1178x2556" : "hevc 1178x2556");
}
BENCHMARK(BM_DecodeFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
