#pragma once
// The one screen capture of the streaming session and the video encoder behind it. Pictures from the capture
// stream are kept as the last picture, admitted at the capture frame rate and encoded; encoded frames are
// numbered and offered on `frames` (the oldest 8 wait, a newer one is dropped and recovery then discards
// delta frames until a keyframe). A held picture is encoded once its frame slot opens, and the last picture
// again when the screen has been idle. A capture that stops by itself is reported on `interruptions`.
//
// The state and its rules are a CaptureCore. The session's strand, the capture stream's thread, the capture
// queue and the encoder's output thread each hand it their event in one step under its mutex and carry out
// what it answers afterwards: the mutex is never held across an await, an encoder call or a capture-source
// call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "apps/host/streaming/capture_core.hpp"
#include "apps/host/streaming/capture_source.hpp"
#include "apps/host/streaming/display_choice.hpp"
#include "kit/support/off_strand.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/log.hpp"
#include "kit/support/sleep.hpp"
#include "kit/support/thread_safety.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "kit/video/capture_recovery.hpp"
#include "kit/video/encoded_frame.hpp"
#include "kit/video/frame_rate_policy.hpp"
#include "kit/video/sound/sound_capture.hpp"
#include "kit/video/video_encoder.hpp"
#include "kit/support/error.hpp"

namespace velmor::hoststreaming {

class CapturePipelineError : public support::Error {
  public:
    enum class Kind : std::uint8_t { noDisplay, stopped };
    explicit CapturePipelineError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override {
        return kind_ == Kind::noDisplay ? "no capturable display" : "the capture pipeline was stopped";
    }

  private:
    Kind kind_;
};

// The capture-source domain of a capture stopped by the X server side.
inline constexpr const char* x11CaptureDomain = "X11Capture";
// The code of a capture the user declined (kept for sources that can report one).
inline constexpr long captureDeclinedCode = -3801;

class CapturePipeline : public CaptureStreamOutput, public std::enable_shared_from_this<CapturePipeline> {
  public:
    static constexpr std::size_t waitingFrames = 8;

    using MakeEncoder = std::function<std::shared_ptr<video::VideoEncoder>(const video::VideoEncoderConfiguration&,
                                                                           video::VideoEncoder::Output)>;
    using AttachSound = std::function<asio::awaitable<void>(bool isWanted)>;
    using RunBlocking = support::RunBlocking;

    struct Platform {
        std::shared_ptr<CaptureSource> source;
        std::shared_ptr<CaptureQueue> queue;  // none: a thread of its own
        MakeEncoder makeEncoder;              // none: the software encoder
        transport::MonotonicMicros now;       // none: the uptime clock
        AttachSound attachSound;              // none: no sound rides on the capture
        std::function<void()> finishSound;
        RunBlocking runBlocking;  // none: the shared blocking pool
        support::Sleep sleep;     // none: the continuous clock
    };

    static std::shared_ptr<CapturePipeline> make(Platform platform);
    // The software encoder's tuning for the screen's pictures: the newest replaces one still waiting.
    static video::VideoEncoder::Tuning liveEncoderTuning() {
        video::VideoEncoder::Tuning tuning;
        tuning.replacesWaitingPicture = true;
        return tuning;
    }
    ~CapturePipeline() override;
    CapturePipeline(const CapturePipeline&) = delete;
    CapturePipeline& operator=(const CapturePipeline&) = delete;

    support::EventStream<video::EncodedFrame> frames() const { return frames_; }
    support::EventStream<bool> interruptions() const { return interruptions_; }

    // Makes an encoder for the settings ahead of the apply that will want it, for example while the display
    // it captures is being made (both take a while); the next apply takes it when its settings ask for the
    // same encoder, and makes its own otherwise. A failure here is left for that apply to meet.
    asio::awaitable<void> prepareEncoder(CaptureSettings settings);
    // Makes the capture follow the settings on the asked display; the id of the display captured. Throws
    // CapturePipelineError, VideoEncoderError or CaptureError.
    asio::awaitable<DisplayID> apply(CaptureSettings settings, DisplayID asked, bool rebuild, bool onlyThisDisplay);
    // Stops everything for good.
    asio::awaitable<void> stop();
    void setFrameRate(int framesPerSecond);
    // Encodes the last picture again, unless a picture was encoded within `ifIdleFor`.
    void encodeLastFrame(std::chrono::microseconds ifIdleFor);
    void setBitrate(std::int64_t bitsPerSecond);
    void requestKeyframe();
    double motionShare(std::uint64_t nowMicros);
    bool wasRefused();

    // For tests and the benchmark: how many pictures went to an encoder.
    std::uint64_t encodedPictures();
    // For tests: the number the next delivered frame takes.
    void startFrameNumbersAt(std::uint32_t number);

    void picture(const CaptureStream& stream, PictureRef picture) override;
    void stopped(const CaptureStream& stream, const CaptureError& error) override;

    explicit CapturePipeline(Platform platform);

  private:
    // An encoder being made ahead, or made: its frames carry the generation it is installed under.
    struct Preparation {
        CaptureSettings settings;
        std::mutex mutex;
        std::condition_variable made;
        bool isDone = false;
        std::shared_ptr<video::VideoEncoder> encoder;
        std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    };
    static bool sameEncoder(const CaptureSettings& a, const CaptureSettings& b);
    std::shared_ptr<video::VideoEncoder> makeEncoder(const CaptureSettings& settings, std::int64_t bitrate,
                                                     std::shared_ptr<std::atomic<std::uint64_t>> generation);
    std::uint64_t installEncoder(const CaptureSettings& settings);
    asio::awaitable<bool> update(std::shared_ptr<CaptureStream> stream, CaptureStreamConfiguration configuration,
                                 std::uint64_t generation);
    void deliver(video::EncodedFrame frame, std::uint64_t generation);
    void scheduleHeldPicture(std::chrono::microseconds after);
    void encodeHeldPicture();
    void carryOut(const CaptureCore::Step& step);
    static void encodeQuietly(video::VideoEncoder& encoder, const CapturedPicture& picture, std::uint64_t stamp);
    static CaptureStreamConfiguration streamConfiguration(const CaptureSettings& settings);

    Platform platform_;
    support::EventStream<video::EncodedFrame> frames_{support::Buffering::oldest(waitingFrames)};
    support::EventStream<bool> interruptions_{support::Buffering::newest(1)};
    support::Mutex mutex_;
    CaptureCore core_ VELMOR_GUARDED_BY(mutex_);
    std::shared_ptr<Preparation> preparation_ VELMOR_GUARDED_BY(mutex_);
    support::Logger log_{"com.dalvon.velmor.host", "capture"};
};

}  // namespace velmor::hoststreaming
