#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include "kit/video/annex_b.hpp"
#include "kit/video/video_encoder.hpp"
#include "tests/support/wait_until.hpp"

// x265 3.5 keeps a few allocations past encoder_close; they are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace velmor::video {
namespace {

using protocol::VideoCodec;

// Collects the encoder's output across its thread.
struct Sink {
  std::mutex mutex;
  std::vector<EncodedFrame> frames;
  VideoEncoder::Output output() {
    return [this](EncodedFrame f) {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(f));
    };
  }
};

// A scripted engine: answers each picture with a keyframe when forced unless told to answer a delta.
struct FakeSession : CompressionSession {
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int64_t> bitrates;
    std::vector<bool> forced;
    bool answerForcedWithDelta = false;
    bool failNext = false;
    bool holding = false;  // the engine keeps each picture it took until released (10 s at most)
    int turns = 0;         // while holding, each turn lets one picture go
    void giveTurn() {
      {
        std::lock_guard lock(mutex);
        ++turns;
      }
      changed.notify_all();
    }
    void release() {
      {
        std::lock_guard lock(mutex);
        holding = false;
      }
      changed.notify_all();
    }
    std::size_t taken() {
      std::lock_guard lock(mutex);
      return forced.size();
    }
  };
  explicit FakeSession(std::shared_ptr<Log> log) : log(std::move(log)) {}
  std::int32_t encode(const PlanarPicture&, std::uint64_t ts, bool force, std::vector<CompressedPicture>& out) override {
    std::unique_lock lock(log->mutex);
    log->forced.push_back(force);
    log->changed.wait_for(lock, std::chrono::seconds(10), [&] { return !log->holding || log->turns > 0; });
    if (log->holding && log->turns > 0) --log->turns;
    if (log->failNext) {
      log->failNext = false;
      return -5;
    }
    const bool key = force && !log->answerForcedWithDelta;
    out.push_back(CompressedPicture{{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41), 0x80}, key, ts});
    return 0;
  }
  SessionRateStatus setBitrate(std::int64_t bps) override {
    std::lock_guard lock(log->mutex);
    log->bitrates.push_back(bps);
    return {};
  }
  void finish(std::vector<CompressedPicture>&) override {}
  std::shared_ptr<Log> log;
};

CompressionSessionFactory fakeFactory(std::shared_ptr<FakeSession::Log> log) {
  return [log](const CompressionSettings&, std::int32_t&) { return std::make_unique<FakeSession>(log); };
}

PlanarPicture gray(int w, int h) {
  PlanarPicture p;
  p.allocate(w, h);
  return p;
}

const VideoEncoderConfiguration small{64, 48, VideoCodec::h264, 60, 1'000'000};

// A live encoder (a newer picture replaces one still waiting) over an engine that holds each picture it takes.
std::unique_ptr<VideoEncoder> liveEncoderOverAHoldingEngine(const std::shared_ptr<FakeSession::Log>& log, Sink& sink) {
  log->holding = true;
  VideoEncoder::Tuning live;
  live.replacesWaitingPicture = true;
  return std::make_unique<VideoEncoder>(small, sink.output(), live, fakeFactory(log));
}

TEST(VideoEncoder, RefusesInvalidConfigurations) {
  for (const auto& c : {VideoEncoderConfiguration{15, 48, VideoCodec::h264, 60, 1'000'000},
                        VideoEncoderConfiguration{64, 47, VideoCodec::h264, 60, 1'000'000},
                        VideoEncoderConfiguration{64, 48, VideoCodec::h264, 0, 1'000'000},
                        VideoEncoderConfiguration{64, 48, VideoCodec::hevc, 60, 0}}) {
    try {
      VideoEncoder encoder(c, nullptr);
      ADD_FAILURE() << c.width << "x" << c.height;
    } catch (const VideoEncoderError& e) {
      EXPECT_EQ(e.kind(), VideoEncoderError::Kind::invalidConfiguration);
    }
  }
}

TEST(VideoEncoder, FallsBackWithoutLowLatencyAndReportsCreationFailure) {
  int calls = 0;
  VideoEncoder fallback(small, nullptr, {}, [&](const CompressionSettings& s, std::int32_t& status) -> std::unique_ptr<CompressionSession> {
    ++calls;
    if (s.lowLatency) {
      status = -7;
      return nullptr;
    }
    return std::make_unique<FakeSession>(std::make_shared<FakeSession::Log>());
  });
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(fallback.rateSupport().usesLowLatencyRateControl);
  try {
    VideoEncoder none(small, nullptr, {}, [](const CompressionSettings& s, std::int32_t& status) {
      status = s.lowLatency ? -7 : -9;
      return std::unique_ptr<CompressionSession>();
    });
    ADD_FAILURE();
  } catch (const VideoEncoderError& e) {
    EXPECT_EQ(e, VideoEncoderError(VideoEncoderError::Kind::sessionCreationFailed, -9));
  }
}

TEST(VideoEncoder, FirstFrameIsAForcedKeyframeAndNumbersHaveNoGaps) {
  auto log = std::make_shared<FakeSession::Log>();
  Sink sink;
  VideoEncoder encoder(small, sink.output(), {}, fakeFactory(log));
  for (std::uint64_t i = 0; i < 3; ++i) encoder.encode(gray(64, 48), 1'000 + i);
  encoder.requestKeyframe();
  encoder.encode(gray(64, 48), 2'000);
  encoder.flush();
  EXPECT_EQ(log->forced, (std::vector<bool>{true, false, false, true}));
  ASSERT_EQ(sink.frames.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(sink.frames[i].frameNumber, i);
  EXPECT_TRUE(sink.frames[0].isKeyframe);
  EXPECT_TRUE(sink.frames[3].isKeyframe);
  EXPECT_EQ(sink.frames[3].captureTimestampMicros, 2'000u);
  EXPECT_EQ(sink.frames[1].codec, VideoCodec::h264);
}

// The encoder's last owner may let go of it inside its own output, on the encoder's thread: the thread then
// ends by itself on the state it keeps, and the process goes on.
TEST(VideoEncoder, LetGoOfByItsLastOwnerInsideItsOwnOutput) {
  struct Owner {
    std::mutex mutex;
    std::shared_ptr<VideoEncoder> encoder;
    std::atomic<int> frames{0};
    std::atomic<bool> letGo{false};
  };
  auto owner = std::make_shared<Owner>();
  auto output = [owner](EncodedFrame) {
    ++owner->frames;
    std::shared_ptr<VideoEncoder> last;
    {
      std::lock_guard lock(owner->mutex);
      last = std::move(owner->encoder);
    }
    last.reset();  // the encoder goes here, on its own thread
    owner->letGo = true;
  };
  auto log = std::make_shared<FakeSession::Log>();
  log->holding = true;  // the picture's frame comes once this test has let go of the encoder
  auto encoder = std::make_shared<VideoEncoder>(small, output, VideoEncoder::Tuning{}, fakeFactory(log));
  {
    std::lock_guard lock(owner->mutex);
    owner->encoder = encoder;
  }
  encoder->encode(gray(64, 48), 1'000);
  encoder.reset();
  log->release();
  ASSERT_TRUE(velmor::testing::waitUntil([&] { return owner->letGo.load(); }));
  EXPECT_EQ(owner->frames, 1);
}

// Live pictures never queue behind a busy engine: one still waiting when a newer one comes is replaced by
// it and counted as dropped, its keyframe force going with it, and encode returns without waiting.
TEST(VideoEncoder, ANewerLivePictureReplacesTheOneStillWaitingForTheEngine) {
  auto log = std::make_shared<FakeSession::Log>();
  Sink sink;
  auto held = liveEncoderOverAHoldingEngine(log, sink);
  auto& encoder = *held;
  encoder.encode(gray(64, 48), 1);  // the engine takes it and keeps it
  ASSERT_TRUE(velmor::testing::waitUntil([&] { return log->taken() == 1; }));
  encoder.encode(gray(64, 48), 2);  // waits for the engine
  encoder.requestKeyframe();
  encoder.encode(gray(64, 48), 3);  // replaces 2 and is forced
  encoder.encode(gray(64, 48), 4);  // replaces 3 and takes its force
  EXPECT_EQ(encoder.droppedFrameCount(), 2);
  log->release();
  encoder.flush();
  EXPECT_EQ(log->forced, (std::vector<bool>{true, true}));
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[1].captureTimestampMicros, 4u);
  EXPECT_EQ(sink.frames[1].frameNumber, 1u);
  EXPECT_TRUE(sink.frames[1].isKeyframe);
}

TEST(VideoEncoder, ForcedKeyframeAnsweredWithADeltaIsDroppedAndForcedAgain) {
  auto log = std::make_shared<FakeSession::Log>();
  log->answerForcedWithDelta = true;
  Sink sink;
  VideoEncoder encoder(small, sink.output(), {}, fakeFactory(log));
  encoder.encode(gray(64, 48), 1);
  encoder.flush();
  {
    std::lock_guard lock(log->mutex);
    log->answerForcedWithDelta = false;
    log->failNext = true;  // a failing engine call also leaves the keyframe wanted
  }
  encoder.encode(gray(64, 48), 2);
  encoder.flush();  // the failure re-arms the keyframe for the next submission
  encoder.encode(gray(64, 48), 3);
  encoder.flush();
  EXPECT_EQ(log->forced, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(encoder.droppedFrameCount(), 2);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_TRUE(sink.frames[0].isKeyframe);
  EXPECT_EQ(sink.frames[0].frameNumber, 0u);
}

TEST(VideoEncoder, BitrateChangesReachTheEngineOnceAndAreScaledForMissingFrames) {
  auto log = std::make_shared<FakeSession::Log>();
  VideoEncoder encoder(small, nullptr, {}, fakeFactory(log));
  encoder.setBitrate(50'000);
  EXPECT_EQ(encoder.bitrate(), 100'000);
  encoder.setBitrate(2'000'000);
  encoder.setBitrate(2'000'000);
  encoder.encode(gray(64, 48), 0);
  encoder.encode(gray(64, 48), 16'667);
  encoder.flush();
  EXPECT_EQ(log->bitrates, (std::vector<std::int64_t>{2'000'000}));

  // Pictures arrive at 20 per second although 60 were declared: three times the bits per picture.
  encoder.setFrameRate(20);
  for (std::uint64_t i = 1; i <= 25; ++i) encoder.encode(gray(64, 48), 16'667 + i * 50'000);
  encoder.flush();
  ASSERT_FALSE(log->bitrates.empty());
  EXPECT_NEAR(static_cast<double>(log->bitrates.back()), 6'000'000.0, 60'000.0);
}

// A busy engine takes one picture in six of a screen that changes 60 times a second; the others are replaced
// while they wait. The screen's rate is the declared one, so each picture gets no more bits than asked: more
// bits would make the slow engine slower still.
TEST(VideoEncoder, PicturesABusyEngineMissedDoNotRaiseItsBitrate) {
  auto log = std::make_shared<FakeSession::Log>();
  Sink sink;
  auto held = liveEncoderOverAHoldingEngine(log, sink);
  auto& encoder = *held;
  encoder.setBitrate(2'000'000);
  encoder.encode(gray(64, 48), 1);
  ASSERT_TRUE(velmor::testing::waitUntil([&] { return log->taken() == 1; }));
  for (std::uint64_t i = 1; i < 90; ++i) {
    encoder.encode(gray(64, 48), 1 + i * 16'667);
    if (i % 6 == 0) {  // the engine is done with its picture and takes the newest one waiting
      const auto taken = log->taken();
      log->giveTurn();
      ASSERT_TRUE(velmor::testing::waitUntil([&] { return log->taken() > taken; }));
    }
  }
  log->release();
  encoder.flush();
  EXPECT_EQ(log->taken(), 16u);
  std::lock_guard lock(log->mutex);
  ASSERT_FALSE(log->bitrates.empty());
  for (const auto rate : log->bitrates) EXPECT_EQ(rate, 2'000'000);
}

TEST(VideoEncoder, EncodeAfterInvalidateThrowsClosed) {
  auto log = std::make_shared<FakeSession::Log>();
  VideoEncoder encoder(small, nullptr, {}, fakeFactory(log));
  encoder.invalidate();
  encoder.invalidate();
  try {
    encoder.encode(gray(64, 48), 0);
    ADD_FAILURE();
  } catch (const VideoEncoderError& e) {
    EXPECT_EQ(e.kind(), VideoEncoderError::Kind::closed);
  }
  encoder.setBitrate(3'000'000);  // stored, harmless
  EXPECT_EQ(encoder.bitrate(), 3'000'000);
}

TEST(AnnexB, NormalizesStartCodesAndSplitsUnits) {
  const std::vector<std::uint8_t> mixed{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 0, 0, 3, 9, 0};
  std::vector<std::uint8_t> out;
  AnnexB::normalize(mixed, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 0, 0, 3, 9}));
  EXPECT_TRUE(AnnexB::hasIDR(out, VideoCodec::h264));
  // Runs of zeros between units pad the stream and go; a unit of zeros alone is no unit.
  out.clear();
  AnnexB::normalize(std::vector<std::uint8_t>{0, 0, 1, 0x41, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0x41, 8}, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x41, 7, 0, 0, 0, 1, 0x41, 8}));
  EXPECT_FALSE(AnnexB::hasIDR(std::vector<std::uint8_t>{0, 0, 1, 0x41, 5}, VideoCodec::h264));
  EXPECT_TRUE(AnnexB::hasIDR(std::vector<std::uint8_t>{0, 0, 1, 0x26, 1, 5}, VideoCodec::hevc));   // IDR_W_RADL
  EXPECT_FALSE(AnnexB::hasIDR(std::vector<std::uint8_t>{0, 0, 1, 0x2a, 1, 5}, VideoCodec::hevc));  // CRA
}

TEST(AnnexB, LengthPrefixedUnits) {
  struct Case {
    std::vector<std::uint8_t> input;
    int prefix;
    bool ok;
  };
  const std::vector<Case> cases{
      {{0, 2, 9, 9, 0, 1, 7}, 2, true}, {{}, 4, true},        {{0, 2, 9}, 2, false},  // unit past the end
      {{0, 0}, 2, false},               {{1, 9}, 0, false},   {{0, 0, 0, 0, 1, 9}, 5, false},
      {{0}, 2, false},  // prefix does not fit
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(AnnexB::appendLengthPrefixed(c.input, c.prefix, out), c.ok) << c.input.size() << " " << c.prefix;
  }
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(AnnexB::appendLengthPrefixed(std::vector<std::uint8_t>{0, 2, 9, 9, 0, 1, 7}, 2, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 1, 9, 9, 0, 0, 0, 1, 7}));
}

TEST(VideoCodecChoice, PrefersHevcWhenAnnounced) {
  using protocol::VideoCodecSet;
  EXPECT_EQ(VideoCodecChoice::order(std::nullopt), (std::vector<VideoCodec>{VideoCodec::h264}));
  EXPECT_EQ(VideoCodecChoice::order(VideoCodecSet(VideoCodec::h264)), (std::vector<VideoCodec>{VideoCodec::h264}));
  EXPECT_EQ(VideoCodecChoice::order(VideoCodecSet(VideoCodec::hevc)), (std::vector<VideoCodec>{VideoCodec::hevc}));
  EXPECT_EQ(VideoCodecChoice::order(VideoCodecSet(0x03)), (std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::h264}));
  EXPECT_EQ(VideoCodecChoice::codec(VideoCodecSet(0x03)), VideoCodec::hevc);
}

// ---- The live engines, checked with the ffprobe command-line decoder. ----

// A moving pattern with noise, so that the rate control has to work.
std::vector<std::uint8_t> pattern(int w, int h, int frame, std::mt19937& rng) {
  std::vector<std::uint8_t> bgr0(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &bgr0[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4];
      const auto noise = static_cast<std::uint8_t>(rng() & 0x3f);
      p[0] = static_cast<std::uint8_t>((x + frame * 4) & 0xff) ^ noise;
      p[1] = static_cast<std::uint8_t>((y * 2 + frame) & 0xff);
      p[2] = static_cast<std::uint8_t>(((x ^ y) + frame * 8) & 0xff) ^ noise;
      p[3] = 0;
    }
  }
  return bgr0;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe)) out += buffer.data();
  ::pclose(pipe);
  return out;
}

struct LiveRun {
  std::vector<EncodedFrame> frames;
  std::filesystem::path file;
};

// Encodes `count` frames at 60 per second; `before(i, encoder)` may change settings.
LiveRun encodeLive(VideoCodec codec, int w, int h, int count, std::int64_t bitrate,
                   const std::function<void(int, VideoEncoder&)>& before = {}, std::uint64_t spacingMicros = 16'667) {
  Sink sink;
  std::mt19937 rng(7);
  {
    VideoEncoder encoder({w, h, codec, 60, bitrate}, sink.output());
    for (int i = 0; i < count; ++i) {
      if (before) before(i, encoder);
      const auto pixels = pattern(w, h, i, rng);
      encoder.encode(PixelBuffer{w, h, w * 4, pixels}, 1'000'000 + static_cast<std::uint64_t>(i) * spacingMicros);
    }
    encoder.invalidate();
  }
  LiveRun result{std::move(sink.frames), {}};
  result.file = std::filesystem::temp_directory_path() /
                ("velmor-encoder-" + std::to_string(::getpid()) + (codec == VideoCodec::hevc ? ".hevc" : ".h264"));
  std::ofstream out(result.file, std::ios::binary);
  for (const auto& f : result.frames) out.write(reinterpret_cast<const char*>(f.payload.data()), static_cast<std::streamsize>(f.payload.size()));
  return result;
}

bool everyUnitHasFourByteStartCode(const std::vector<std::uint8_t>& payload) {
  // Each unit of the split must sit right after 00 00 00 01.
  for (auto unit : AnnexB::nalUnits(payload)) {
    const auto offset = static_cast<std::size_t>(unit.data() - payload.data());
    if (offset < 4 || payload[offset - 4] != 0 || payload[offset - 3] != 0 || payload[offset - 2] != 0 ||
        payload[offset - 1] != 1) {
      return false;
    }
  }
  return true;
}

class LiveEncoder : public ::testing::TestWithParam<VideoCodec> {};

TEST_P(LiveEncoder, DecodesToTheRightSizeAndCountWithKeyframesExactlyWhenAsked) {
  const VideoCodec codec = GetParam();
  const auto result = encodeLive(codec, 320, 240, 40, 2'000'000, [](int i, VideoEncoder& e) {
    if (i == 25) e.requestKeyframe();
  });
  ASSERT_EQ(result.frames.size(), 40u);
  for (std::size_t i = 0; i < result.frames.size(); ++i) {
    const auto& f = result.frames[i];
    EXPECT_EQ(f.frameNumber, i);
    EXPECT_EQ(f.isKeyframe, i == 0 || i == 25) << i;
    EXPECT_EQ(f.captureTimestampMicros, 1'000'000 + i * 16'667) << i;
    EXPECT_TRUE(everyUnitHasFourByteStartCode(f.payload)) << i;
  }
  const std::string stream = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=width,height,nb_read_frames,color_space -of csv=p=0 " + result.file.string());
  EXPECT_EQ(stream, "320,240,smpte170m,40\n");
  const std::string keys = run("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 " +
                               result.file.string());
  std::istringstream lines(keys);
  std::vector<int> keyIndices;
  std::string line;
  for (int i = 0; std::getline(lines, line);) {
    if (line.empty()) continue;  // side data of the first frame prints a blank line
    if (line[0] == '1') keyIndices.push_back(i);
    ++i;
  }
  EXPECT_EQ(keyIndices, (std::vector<int>{0, 25})) << keys;
  std::filesystem::remove(result.file);
}

TEST_P(LiveEncoder, BitrateCutShowsWithinASecond) {
  const VideoCodec codec = GetParam();
  const auto result = encodeLive(codec, 640, 480, 180, 4'000'000, [](int i, VideoEncoder& e) {
    if (i == 60) e.setBitrate(1'000'000);
  });
  ASSERT_EQ(result.frames.size(), 180u);
  auto bitsPerSecond = [&](int from, int to) {
    std::size_t bytes = 0;
    for (int i = from; i < to; ++i) bytes += result.frames[static_cast<std::size_t>(i)].payload.size();
    return static_cast<double>(bytes) * 8.0 * 60.0 / (to - from);
  };
  const double before = bitsPerSecond(20, 60);
  const double after = bitsPerSecond(120, 180);  // the second after the first second of the cut
  EXPECT_GT(before, 2'500'000.0);
  EXPECT_LT(after, 1'400'000.0);
  EXPECT_GT(after, 500'000.0);
  std::filesystem::remove(result.file);
}

TEST_P(LiveEncoder, NoPeriodicOrSceneCutKeyframes) {
  // 300 pictures (past the engines' default keyframe interval of 250) with hard cuts to unrelated
  // content every 50 pictures.
  const VideoCodec codec = GetParam();
  Sink sink;
  {
    VideoEncoder encoder({96, 64, codec, 60, 500'000}, sink.output());
    std::mt19937 rng(3);
    for (int i = 0; i < 300; ++i) {
      const int scene = i / 50;
      std::vector<std::uint8_t> pixels(96 * 64 * 4);
      for (std::size_t p = 0; p < pixels.size(); ++p) {
        pixels[p] = static_cast<std::uint8_t>((scene % 2 ? (p * 37) ^ 0xa5 : p / 3) + scene * 60 + (rng() & 3));
      }
      encoder.encode(PixelBuffer{96, 64, 96 * 4, pixels}, 1'000 + static_cast<std::uint64_t>(i) * 16'667);
    }
    encoder.invalidate();
  }
  ASSERT_EQ(sink.frames.size(), 300u);
  for (std::size_t i = 0; i < sink.frames.size(); ++i) EXPECT_EQ(sink.frames[i].isKeyframe, i == 0) << i;
}

TEST_P(LiveEncoder, FewerPicturesThanDeclaredStillMeetTheBitrate) {
  // Declared 60 per second, delivered 20: each picture gets three times the bits.
  const VideoCodec codec = GetParam();
  const auto result = encodeLive(codec, 640, 480, 80, 1'000'000, {}, 50'000);
  ASSERT_EQ(result.frames.size(), 80u);
  std::size_t bytes = 0;
  for (std::size_t i = 40; i < 80; ++i) bytes += result.frames[i].payload.size();
  const double bitsPerSecond = static_cast<double>(bytes) * 8.0 / 2.0;  // 40 pictures at 20 per second
  EXPECT_GT(bitsPerSecond, 650'000.0);
  EXPECT_LT(bitsPerSecond, 1'400'000.0);
  std::filesystem::remove(result.file);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LiveEncoder, ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const auto& info) { return std::string(protocol::name(info.param)); });

TEST(SoftwareSession, H264LetsGoOfThePictureBeforeEncodeReturns) {
  // The engine borrows the caller's planes; each picture is freed and its memory reused right after its
  // encode returns, which AddressSanitizer reports if the engine still reads it later, with and without
  // the engine's look-ahead.
  for (const bool lowLatency : {true, false}) {
    CompressionSettings settings{64, 48, VideoCodec::h264, 60, 1'000'000, lowLatency, 2};
    std::int32_t status = 1;
    auto session = makeSoftwareSession(settings, status);
    ASSERT_TRUE(session) << status;
    std::vector<CompressedPicture> out;
    for (std::uint64_t i = 0; i < 12; ++i) {
      auto picture = std::make_unique<PlanarPicture>(gray(64, 48));
      std::fill(picture->y.begin(), picture->y.end(), static_cast<std::uint8_t>(16 + 8 * i));
      ASSERT_EQ(session->encode(*picture, 1'000 * (i + 1), i == 0, out), 0) << lowLatency << " picture " << i;
      picture.reset();
    }
    session->finish(out);
    ASSERT_EQ(out.size(), 12u) << lowLatency;
    EXPECT_TRUE(out.front().isKeyframe);
    EXPECT_EQ(out.back().captureTimestampMicros, 12'000u);
  }
}

}  // namespace
}  // namespace velmor::video
