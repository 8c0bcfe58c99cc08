#include "apps/host/streaming/capture_pipeline.hpp"

#include <utility>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kit/support/log.hpp"
#include "tests/apps/host/streaming/capture_fakes.hpp"

namespace velmor::hoststreaming::testing {
namespace {

// A pipeline over the synthetic source, a queue run by hand, the recording engine and a hand-moved clock;
// blocking steps run in place.
struct PipelineRig {
    asio::io_context context;
    asio::strand<asio::any_io_executor> strand{asio::make_strand(context.get_executor())};
    ManualClock clock;
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>(clock);
    std::shared_ptr<SyntheticSource> source = std::make_shared<SyntheticSource>();
    RecordingEngine engine;
    std::shared_ptr<CapturePipeline> pipeline;
    std::function<void()> onSleep;  // runs once, at the next sleep

    PipelineRig() {
        CapturePipeline::Platform platform;
        platform.source = source;
        platform.queue = queue;
        platform.makeEncoder = engine.makeEncoder();
        platform.now = clock.function();
        platform.runBlocking = [](std::function<void()> work) -> asio::awaitable<void> {
            work();
            co_return;
        };
        platform.sleep = [this](std::chrono::nanoseconds span) -> asio::awaitable<void> {
            clock.advance(span);
            if (auto hook = std::exchange(onSleep, nullptr)) hook();
            co_return;
        };
        pipeline = CapturePipeline::make(std::move(platform));
    }
    ~PipelineRig() {
        runOn(context, strand, pipeline->stop());
    }

    DisplayID apply(CaptureSettings settings, DisplayID asked = 1, bool rebuild = false) {
        return runOn(context, strand, pipeline->apply(settings, asked, rebuild, false));
    }
    // A picture now, then everything it caused has come out of the encoder.
    void picture(std::optional<std::pair<int, int>> size = std::nullopt) {
        source->latest()->deliver(clock.now(), size);
        engine.flush();
    }
    void tick(std::uint64_t micros) {
        clock.advance(micros);
        queue->runDue();
        engine.flush();
    }
    std::vector<video::EncodedFrame> drain() {
        std::vector<video::EncodedFrame> out;
        auto frames = pipeline->frames();
        while (auto f = frames.tryNext()) out.push_back(std::move(*f));
        return out;
    }
};

CaptureSettings small(int fps = 60) {
    CaptureSettings s;
    s.width = 64;
    s.height = 48;
    s.framesPerSecond = fps;
    return s;
}

TEST(CapturePipeline, DiscardsUntilAKeyframeOnceEightFramesWaitAskingAtMostEveryHalfSecond) {
    PipelineRig rig;
    rig.apply(small());
    for (int i = 0; i < 9; ++i) {
        rig.picture();
        rig.tick(20'000);
    }
    EXPECT_EQ(rig.pipeline->frames().bufferedCount(), 8u) << "the ninth frame is dropped";
    auto first = rig.drain();
    ASSERT_EQ(first.size(), 8u);
    EXPECT_TRUE(first.front().isKeyframe);
    for (std::uint32_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].frameNumber, i);

    // The drop asked for a keyframe (through the queue); the next picture is one and goes out.
    rig.queue->runDue();
    rig.picture();
    rig.tick(20'000);
    auto recovered = rig.drain();
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(recovered.front().isKeyframe);
    EXPECT_EQ(recovered.front().frameNumber, 8u) << "a dropped frame takes no number";

    // Fill again, then let the encoder answer deltas: they are discarded and a keyframe is asked for at
    // most every 500 ms.
    for (int i = 0; i < 9; ++i) {
        rig.picture();
        rig.tick(20'000);
    }
    rig.drain();
    // Pictures every 20 ms for 1 s while the keyframe requests are swallowed: the queue's requests are
    // dropped here, so only the discard rule's requests count.
    std::vector<std::uint64_t> asks;
    for (int i = 0; i < 50; ++i) {
        auto before = rig.queue->pending();
        rig.picture();
        if (rig.queue->pending() > before) asks.push_back(rig.clock.now());
        rig.clock.advance(20'000);
    }
    for (std::size_t i = 1; i < asks.size(); ++i) EXPECT_GE(asks[i] - asks[i - 1], 500'000u);
}

// A new encoder's first frame is a keyframe: a keyframe asked for before it came out (the session asks for
// every device that has not had one yet) is that one, and forces no second keyframe after it.
TEST(CapturePipeline, AKeyframeAskedForBeforeTheFirstFrameIsTheFirstFrame) {
    PipelineRig rig;
    rig.apply(small());
    rig.engine.hold();
    rig.source->latest()->deliver(rig.clock.now(), std::nullopt);
    rig.pipeline->requestKeyframe();
    rig.engine.letGo();
    rig.engine.flush();
    rig.tick(20'000);
    rig.picture();
    EXPECT_EQ(rig.engine.forced(), (std::vector<bool>{true, false}));

    // Once the first frame is out, a keyframe asked for is made.
    rig.pipeline->requestKeyframe();
    rig.tick(20'000);
    rig.picture();
    EXPECT_EQ(rig.engine.forced(), (std::vector<bool>{true, false, true}));
}

// An encoder made ahead is the one the next apply of the same size, rate and codecs takes; an apply that
// asks for another makes its own.
TEST(CapturePipeline, AnApplyTakesTheEncoderMadeAheadForItsSettings) {
    struct Case {
        const char* name;
        CaptureSettings applied;
        int encoders;
    };
    auto otherSize = small();
    otherSize.width = 96;
    auto otherRate = small(30);
    auto otherCodec = small();
    otherCodec.codec = protocol::VideoCodec::hevc;
    auto cursorAndSound = small();
    cursorAndSound.showsCursor = false;
    cursorAndSound.capturesSound = true;
    const Case cases[] = {
        {"same", small(), 1},          {"with other cursor and sound", cursorAndSound, 1},
        {"other size", otherSize, 2},  {"other rate", otherRate, 2},
        {"other codec", otherCodec, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineRig rig;
        runOn(rig.context, rig.strand, rig.pipeline->prepareEncoder(small()));
        EXPECT_EQ(rig.engine.sessions(), 1);
        rig.apply(c.applied);
        EXPECT_EQ(rig.engine.sessions(), c.encoders);
        // Its frames go out, starting with a keyframe.
        rig.picture();
        auto frames = rig.drain();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(frames.front().isKeyframe);
        EXPECT_EQ(frames.front().codec, c.applied.codec);
    }
}

TEST(CapturePipeline, FrameNumbersWrap) {
    PipelineRig rig;
    rig.apply(small());
    rig.pipeline->startFrameNumbersAt(4'294'967'295u);
    rig.picture();
    rig.tick(20'000);
    rig.picture();
    rig.tick(20'000);
    auto frames = rig.drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frameNumber, 4'294'967'295u);
    EXPECT_EQ(frames[1].frameNumber, 0u);
}

TEST(CapturePipeline, EncodesAHeldPictureOneIntervalAndHalfAMillisecondAfterThePreviousAdmission) {
    PipelineRig rig;
    rig.apply(small(30));  // an interval of 33,333 µs
    rig.picture();
    const auto admitted = rig.clock.now();
    rig.clock.advance(10'000);
    rig.picture();  // refused by the gate: held
    rig.clock.advance(5'000);
    rig.picture();  // the newer picture replaces the held one
    EXPECT_EQ(rig.engine.encoded(), 1u);
    auto due = rig.queue->nextDue();
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, admitted + 33'333 + 500);
    rig.clock.micros = *due;
    rig.queue->runDue();
    rig.engine.flush();
    auto stamps = rig.engine.stamps();
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_EQ(stamps[1], admitted + 15'001) << "the newest held picture: its stamp moved past the one already issued";
}

TEST(CapturePipeline, ReencodesTheLastPictureOnlyAfterItsIdleTime) {
    PipelineRig rig;
    rig.apply(small());
    rig.pipeline->encodeLastFrame(std::chrono::microseconds::zero());
    rig.queue->runDue();
    EXPECT_EQ(rig.engine.encoded(), 0u) << "no picture yet";
    rig.picture();
    rig.clock.advance(79'999);
    rig.pipeline->encodeLastFrame(std::chrono::milliseconds(80));
    rig.queue->runDue();
    rig.engine.flush();
    EXPECT_EQ(rig.engine.encoded(), 1u);
    rig.clock.advance(1);
    rig.pipeline->encodeLastFrame(std::chrono::milliseconds(80));
    rig.queue->runDue();
    rig.engine.flush();
    ASSERT_EQ(rig.engine.encoded(), 2u);
    EXPECT_EQ(rig.engine.stamps()[1], rig.clock.now()) << "stamped with the time of the re-encode";
}

TEST(CapturePipeline, FallsBackOnceToTheOtherCodec) {
    PipelineRig rig;
    {
        std::lock_guard lock(rig.engine.log->mutex);
        rig.engine.log->refused.insert(protocol::VideoCodec::hevc);
    }
    auto settings = small();
    settings.codec = protocol::VideoCodec::hevc;
    settings.fallbackCodec = protocol::VideoCodec::h264;
    auto lines = loggedLines([&] { rig.apply(settings); });
    EXPECT_TRUE(hasLine(lines, "no encoder for the first-choice codec (-12906); using the other"));
    EXPECT_EQ(rig.engine.log->codecs, std::vector<protocol::VideoCodec>{protocol::VideoCodec::h264});

    settings.fallbackCodec.reset();
    EXPECT_THROW(rig.apply(settings), video::VideoEncoderError);
}

TEST(CapturePipeline, UpdatesInPlaceOrRestartsAndDropsPicturesOfTheOldSize) {
    PipelineRig rig;
    EXPECT_EQ(rig.apply(small()), 1u);
    EXPECT_EQ(rig.source->starts, 1);
    auto* first = rig.source->latest();
    first->deliver(rig.clock.now());
    // Same display, same sound, no rebuild: updated in place. The update waits for a picture at the new size.
    auto bigger = small();
    bigger.width = 128;
    bigger.height = 96;
    rig.onSleep = [&] {
        first->deliver(rig.clock.now(), std::pair{64, 48});  // still the old size: dropped
        EXPECT_EQ(rig.engine.encoded(), 1u);
        first->deliver(rig.clock.now(), std::pair{128, 96});
    };
    EXPECT_EQ(rig.apply(bigger), 1u);
    rig.engine.flush();
    EXPECT_EQ(rig.engine.encoded(), 2u);
    EXPECT_EQ(rig.source->updates, 1);
    EXPECT_EQ(rig.source->starts, 1);

    // No picture at the new size: the capture starts again.
    auto other = small();
    other.width = 256;
    other.height = 192;
    auto lines = loggedLines([&] { rig.apply(other); });
    EXPECT_EQ(rig.source->starts, 2);
    EXPECT_TRUE(hasLine(lines, "no picture at the new size; starting the capture again"));

    // A rebuild or another display restarts the stream.
    rig.apply(other, 1, true);
    EXPECT_EQ(rig.source->starts, 3);
    rig.source->listed = {1, 2};
    EXPECT_EQ(rig.apply(other, 2), 2u);
    EXPECT_EQ(rig.source->starts, 4);
    EXPECT_EQ(rig.source->latest()->display, 2u);
}

TEST(CapturePipeline, ReportsAStopByItselfOnce) {
    PipelineRig rig;
    rig.apply(small());
    auto* stream = rig.source->latest();
    stream->interrupt();
    stream->interrupt();  // a late second report of the stream already let go of
    EXPECT_EQ(rig.pipeline->interruptions().bufferedCount(), 1u);
    EXPECT_FALSE(rig.pipeline->wasRefused());
    rig.queue->runDue();
    EXPECT_EQ(rig.source->stops, 1) << "the stopped stream is let go of on the capture queue";
    rig.source->listed.clear();
    EXPECT_THROW(rig.apply(small(), 3), CapturePipelineError) << "no display to capture";
}

TEST(CapturePipeline, StoppedPipelineRefusesToApply) {
    PipelineRig rig;
    rig.apply(small());
    runOn(rig.context, rig.strand, rig.pipeline->stop());
    try {
        rig.apply(small());
        FAIL() << "apply after stop";
    } catch (const CapturePipelineError& e) {
        EXPECT_EQ(e.kind(), CapturePipelineError::Kind::stopped);
    }
    EXPECT_TRUE(rig.pipeline->frames().isFinished());
}

}  // namespace
}  // namespace velmor::hoststreaming::testing
