// Conversion and encoding cost per frame for both codecs at two screen sizes, and packetizing plus
// sealing per frame. The pipelined cases feed the encoder the way capture does (conversion on the
// caller, compression on the encoder's thread) and report frames per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <random>
#include <vector>

#include <libyuv/convert_from_argb.h>

#include "bench/support/median.hpp"

#include "kit/video/picture_converter.hpp"
#include "kit/video/video_encoder.hpp"
#include "kit/video/video_sender_core.hpp"

namespace {

using velmor::protocol::VideoCodec;
using namespace velmor::video;

// A screen-like picture: flat areas, text-like stripes and a moving block, changing every frame.
std::vector<std::uint8_t> screen(int w, int h, int frame) {
  std::vector<std::uint8_t> bgr0(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  std::mt19937 rng(static_cast<unsigned>(frame));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &bgr0[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4];
      const bool text = (y / 14) % 3 == 0 && ((x * 7 + y * 3) % 11) < 4;
      const bool block = std::abs(x - (frame * 9) % w) < 120 && std::abs(y - (frame * 5) % h) < 90;
      const std::uint8_t base = text ? 30 : 235;
      p[0] = block ? static_cast<std::uint8_t>(rng()) : base;
      p[1] = block ? static_cast<std::uint8_t>(x + frame) : base;
      p[2] = block ? static_cast<std::uint8_t>(y) : static_cast<std::uint8_t>(base - (x * 20) / w);
      p[3] = 0;
    }
  }
  return bgr0;
}

// Our conversion (libyuv's kernels in bands of rows on `threads` workers) and one plain call of libyuv's
// conversion of the same picture one after the other in each iteration: median milliseconds of each and
// their ratio (over_libyuv).
void Conversion(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const auto pixels = screen(w, h, 1);
  PictureConverter converter(w, h, threads);
  PlanarPicture out, anchor;
  anchor.allocate(w, h);
  std::vector<double> ours, theirs;
  const auto millis = [](auto from) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
  };
  for (auto _ : state) {
    auto from = std::chrono::steady_clock::now();
    converter.convert(PixelBuffer{w, h, w * 4, pixels}, out);
    ours.push_back(millis(from));
    from = std::chrono::steady_clock::now();
    libyuv::ARGBToI420(pixels.data(), w * 4, anchor.y.data(), anchor.strideY, anchor.u.data(), anchor.strideUV,
                       anchor.v.data(), anchor.strideUV, w, h);
    theirs.push_back(millis(from));
    benchmark::DoNotOptimize(out.y.data());
    benchmark::DoNotOptimize(anchor.y.data());
  }
  const double conversion = velmor::bench::median(ours), yardstick = velmor::bench::median(theirs);
  state.counters["conversion_ms"] = conversion;
  state.counters["libyuv_ms"] = yardstick;
  state.counters["over_libyuv"] = yardstick > 0 ? conversion / yardstick : 0;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Conversion)
    ->ArgNames({"w", "h", "threads"})
    ->Args({1920, 1080, 1})->Args({1920, 1080, 2})->Args({1920, 1080, 4})
    ->Args({1178, 2556, 1})->Args({1178, 2556, 2})->Args({1178, 2556, 4})
    ->Args({2732, 2048, 1})->Args({2732, 2048, 2})->Args({2732, 2048, 4})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// Conversion and compression overlapped, as capture drives them; reports frames per second.
void PipelinedEncoding(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto codec = state.range(2) == 0 ? VideoCodec::h264 : VideoCodec::hevc;
  constexpr int distinct = 8;
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < distinct; ++i) frames.push_back(screen(w, h, i));
  std::atomic<std::int64_t> bytes{0};
  VideoEncoder::Tuning tuning;
  tuning.encoderThreads = static_cast<int>(state.range(3));
  tuning.conversionThreads = static_cast<int>(state.range(4));
  VideoEncoder encoder({w, h, codec, 60, 12'000'000},
                       [&](EncodedFrame f) { bytes += static_cast<std::int64_t>(f.payload.size()); }, tuning);
  std::uint64_t stamp = 0;
  int i = 0;
  for (auto _ : state) {
    const auto& pixels = frames[static_cast<std::size_t>(i++ % distinct)];
    encoder.encode(PixelBuffer{w, h, w * 4, pixels}, stamp += 16'667);
  }
  encoder.flush();
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kbit_per_frame"] = static_cast<double>(bytes.load()) * 8.0 / 1000.0 / static_cast<double>(state.iterations());
  encoder.invalidate();
}
// Compression alone, from pictures already converted.
void Compression(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto codec = state.range(2) == 0 ? VideoCodec::h264 : VideoCodec::hevc;
  PictureConverter converter(w, h, 2);
  std::vector<PlanarPicture> pictures(8);
  for (int i = 0; i < 8; ++i) {
    const auto pixels = screen(w, h, i);
    converter.convert(PixelBuffer{w, h, w * 4, pixels}, pictures[static_cast<std::size_t>(i)]);
  }
  std::int32_t status = 0;
  auto session = makeSoftwareSession({w, h, codec, 60, 12'000'000, true, 4}, status);
  std::vector<CompressedPicture> out;
  std::uint64_t stamp = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    const bool first = i == 0;
    session->encode(pictures[i++ % pictures.size()], stamp += 16'667, first, out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Compression)->Args({1178, 2556, 0})->Args({1178, 2556, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(PipelinedEncoding)
    ->ArgNames({"w", "h", "hevc", "threads", "conversion_threads"})
    ->Args({1178, 2556, 0, 4, 2})->Args({1178, 2556, 0, 6, 3})->Args({2048, 1536, 0, 4, 2})
    ->Args({1178, 2556, 1, 4, 2})->Args({1178, 2556, 1, 8, 2})->Args({2048, 1536, 1, 4, 2})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Cutting one frame into fragments and sealing every datagram.
void PacketizeAndSeal(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const auto key = *velmor::protocol::VideoFlowKey::fromBytes(std::vector<std::uint8_t>(32, 7));
  VideoSenderConfiguration config;
  config.rate.startBitrate = 25'000'000;
  config.pacerBurst = std::chrono::seconds(10);  // no pacing waits: measure the work only
  config.maximumBurstBytes = 0;
  VideoSenderCore core(key, 1, config, Instant{});
  EncodedFrame frame{0, 0, true, VideoCodec::h264, std::vector<std::uint8_t>(payload, 0x5a)};
  Instant now{std::chrono::seconds(1)};
  std::int64_t datagrams = 0;
  for (auto _ : state) {
    frame.frameNumber++;
    core.enqueue(frame, now);
    for (auto p = core.poll(now); p.kind == VideoSenderPoll::Kind::datagram; p = core.poll(now)) ++datagrams;
    now += config.pacerBurst;  // a full bucket again, so every fragment of the next frame leaves
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload));
  state.counters["datagrams"] = static_cast<double>(datagrams) / static_cast<double>(state.iterations());
}
BENCHMARK(PacketizeAndSeal)->Arg(25'000)->Arg(200'000)->Unit(benchmark::kMicrosecond);

}  // namespace
