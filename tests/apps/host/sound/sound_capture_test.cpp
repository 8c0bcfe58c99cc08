#include "apps/host/sound/sound_capture.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "apps/host/sound/desktop_sound.hpp"
#include "kit/support/clocks.hpp"
#include "kit/video/sound/opus_sound_codec.hpp"
#include "tests/apps/host/sound/sound_fixture.hpp"
#include "tests/video/sound/tone.hpp"

namespace velmor::hostsound {
namespace {

using namespace std::chrono_literals;
using video::sound::SoundSignal;

class SoundCaptureTest : public test::SoundServerTest {
  protected:
    void SetUp() override {
        SoundServerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        thread = std::thread([this] { context.run(); });
        outputs = PulseSoundOutputs::make(connection);
        capture = SoundCapture::make(context.get_executor(), connection, outputs);
    }
    void TearDown() override {
        capture.reset();
        guard.reset();
        context.stop();
        if (thread.joinable()) {
            thread.join();
        }
        SoundServerTest::TearDown();
    }

    // The next `count` packets, waiting at most `limit`.
    std::vector<video::EncodedSound> take(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::vector<video::EncodedSound> taken;
        auto stream = capture->packets();
        test::waitUntil(
            [&] {
                while (taken.size() < count) {
                    auto packet = stream.tryNext();
                    if (!packet) break;
                    taken.push_back(std::move(*packet));
                }
                return taken.size() >= count;
            },
            limit);
        return taken;
    }
    void drain() {
        auto stream = capture->packets();
        while (stream.tryNext()) {
        }
    }
    // The tone's frequency packet by packet, the median: a block lost to a busy machine does not count.
    static double frequency(const std::vector<video::EncodedSound>& packets) {
        video::sound::OpusSoundDecoder decoder;
        std::vector<double> each;
        for (const auto& packet : packets) {
            auto decoded = decoder.decode(packet.payload);
            each.push_back(video::sound::test::dominantFrequency(decoded));
        }
        std::sort(each.begin(), each.end());
        return each.empty() ? 0 : each[each.size() / 2];
    }
    // The level packet by packet, the median, for the same reason.
    static double level(const std::vector<video::EncodedSound>& packets) {
        video::sound::OpusSoundDecoder decoder;
        std::vector<double> each;
        for (const auto& packet : packets) {
            each.push_back(video::sound::test::rms(decoder.decode(packet.payload)));
        }
        std::sort(each.begin(), each.end());
        return each.empty() ? 0 : each[each.size() / 2];
    }

    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    std::thread thread;
    std::shared_ptr<PulseSoundOutputs> outputs;
    std::shared_ptr<SoundCapture> capture;
};

TEST_F(SoundCaptureTest, TheDevicesKeepHearingTheToneWhileTheDesktopIsQuiet) {
    auto tone = server->playTone("speakers");
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 5s));
    test::await(capture->attach(true));
    ASSERT_TRUE(capture->isAttached());
    capture->setSending(true);

    auto before = take(50);
    ASSERT_EQ(before.size(), 50u);
    EXPECT_NEAR(frequency(before), 1000, 10);
    const double heardLevel = level(before);
    EXPECT_NEAR(heardLevel, 0.354, 0.06);
    EXPECT_TRUE(test::waitUntil([&] { return capture->signal() == SoundSignal::present; }, 30s));

    auto file = std::make_shared<video::sound::QuietRecordFile>(dataFolder());
    DesktopSound sound(outputs, file);
    sound.start();
    const int owner = 0;
    ASSERT_EQ(test::await(sound.quiet(&owner)), DesktopSound::Outcome::quieted);
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::silent, 30s));
    drain();
    auto during = take(50);
    ASSERT_EQ(during.size(), 50u);
    EXPECT_NEAR(frequency(during), 1000, 10);
    EXPECT_NEAR(level(during), heardLevel, 0.05);

    sound.restore(&owner);
    sound.settle();
    EXPECT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 30s));
    drain();
    auto after = take(50);
    EXPECT_NEAR(frequency(after), 1000, 10);

    // The tone stops: the monitors go on delivering silence, so the signal turns silent, not none.
    tone.reset();
    EXPECT_TRUE(test::waitUntil([&] { return capture->signal() == SoundSignal::silent; }, 30s));
    test::await(capture->attach(false));
    EXPECT_TRUE(test::waitUntil([&] { return !capture->signal().has_value(); }, 30s));
}

TEST_F(SoundCaptureTest, WithSendingOffNothingIsSentAndThereIsNoSignal) {
    auto tone = server->playTone("speakers");
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 5s));
    test::await(capture->attach(true));
    // Half a second of sound passes on the server.
    ASSERT_TRUE(server->record("speakers.monitor", 500));
    EXPECT_EQ(capture->packets().bufferedCount(), 0u);
    EXPECT_FALSE(capture->signal().has_value());
}

TEST_F(SoundCaptureTest, ALaggingReaderGetsTheNewestEightPackets) {
    auto tone = server->playTone("speakers");
    ASSERT_TRUE(server->waitForLevel("speakers.monitor", test::loud, 5s));
    test::await(capture->attach(true));
    capture->setSending(true);
    // A second of sound passes without a read.
    ASSERT_TRUE(server->record("speakers.monitor", 1000));
    ASSERT_TRUE(test::waitUntil([&] { return capture->packets().bufferedCount() == SoundCapture::keptPackets; }, 30s));
    const auto now = support::uptimeMicros();
    auto kept = take(SoundCapture::keptPackets, 0ms);
    ASSERT_EQ(kept.size(), SoundCapture::keptPackets);
    // Whole 20 ms blocks in order (the time line slews toward the server's stamps by at most 0.2 ms a block).
    // The packets are taken one by one while the capture goes on: on a busy machine a new packet can come in
    // between two takes and push out the oldest one still kept, so a gap is a whole number of blocks.
    for (std::size_t i = 1; i < kept.size(); ++i) {
        const auto gap = static_cast<double>(kept[i].captureTimestampMicros - kept[i - 1].captureTimestampMicros);
        const auto blocks = std::max(1.0, std::round(gap / 20'000));
        EXPECT_NEAR(gap, blocks * 20'000, 1'000) << "between kept packets " << i - 1 << " and " << i;
    }
    // The newest, not the first eight of the second.
    EXPECT_LT(now - kept.back().captureTimestampMicros, 500'000u);
}

TEST_F(SoundCaptureTest, AnEncoderThatCannotBeMadeIsLoggedOnceAndNothingIsSent) {
    std::atomic<int> made = 0;
    auto failing = SoundCapture::make(context.get_executor(), connection, outputs, [&made]() -> std::unique_ptr<video::sound::SoundEncodingPipeline> {
        ++made;
        throw video::sound::SoundCodecError(video::sound::SoundCodecError::Kind::unavailable);
    });
    std::vector<std::string> lines;
    std::mutex linesMutex;
    support::captureLogLines([&](support::LogLevel, std::string_view, std::string_view line) {
        std::lock_guard guard(linesMutex);
        lines.emplace_back(line);
    });
    failing->setSending(true);
    for (int i = 0; i < 5; ++i) {
        failing->deliver(video::sound::test::stereoTone(1000, 0.5, 960), support::uptimeMicros());
    }
    // The strand has run the five blocks once a later posted block has run.
    auto logged = [&] {
        std::lock_guard guard(linesMutex);
        return std::count(lines.begin(), lines.end(), "no sound encoder on this computer; sound is not sent");
    };
    EXPECT_TRUE(test::waitUntil([&] { return logged() == 1; }, 30s));
    // Five more blocks after the failure make no second attempt.
    for (int i = 0; i < 5; ++i) {
        failing->deliver(video::sound::test::stereoTone(1000, 0.5, 960), support::uptimeMicros());
    }
    // The context runs one thread: a handler posted after the blocks runs after the strand has run them.
    std::promise<void> done;
    asio::post(context, [&] { done.set_value(); });
    done.get_future().wait();
    failing.reset();
    support::captureLogLines(nullptr);
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(logged(), 1);
}

}  // namespace
}  // namespace velmor::hostsound
