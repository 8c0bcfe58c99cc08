#pragma once
// The state and the rules of the capture pipeline: which stream and encoder are current, which pictures are
// admitted at the capture rate or held for the next frame slot, how frames are numbered and when a lost one
// asks for a keyframe. No threads, clock or calls into a capture stream or an encoder: each event comes in
// with the time it happened and what to do comes back, for the pipeline to carry out. Not thread-safe: its
// owner hands it one event at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "apps/host/streaming/capture_source.hpp"
#include "apps/host/streaming/display_choice.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/video/capture_recovery.hpp"
#include "kit/video/encoded_frame.hpp"
#include "kit/video/frame_rate_policy.hpp"
#include "kit/video/sound/sound_capture.hpp"
#include "kit/video/video_encoder.hpp"

namespace velmor::hoststreaming {

class CaptureCore {
  public:
    static constexpr std::chrono::microseconds recoveryRetry = std::chrono::milliseconds(500);
    static constexpr std::int64_t initialBitrate = 8'000'000;

    struct DisplayPair {
        DisplayID asked = 0;
        DisplayID captured = 0;
    };
    // The stream that runs, with what it was started for.
    struct Running {
        std::shared_ptr<CaptureStream> stream;
        std::optional<DisplayPair> displays;
        bool capturesSound = false;
    };
    // A picture to hand to an encoder with its stamp.
    struct Encode {
        std::shared_ptr<video::VideoEncoder> encoder;
        PictureRef picture;
        std::uint64_t stamp = 0;
    };
    // After a picture or a frame slot: encode now, or look again after `lookAgainAfter`, or nothing.
    struct Step {
        std::optional<Encode> encode;
        std::optional<std::chrono::microseconds> lookAgainAfter;
    };
    // How an update in place waits for a picture at the new size.
    struct UpdateWait {
        bool isStopped = false;
        bool isCurrent = false;  // no newer encoder was installed meanwhile
        bool hasNoPicture = false;
        bool dropsStaleSize = false;
    };
    // What a stop takes away, for the owner to let go of.
    struct Parts {
        std::shared_ptr<CaptureStream> stream;
        std::shared_ptr<video::VideoEncoder> encoder;
    };

    bool isStopped() const { return isStopped_; }
    Running running() const { return {stream_, displays_, capturesSound_}; }
    std::shared_ptr<video::VideoEncoder> encoder() const { return encoder_; }
    // The encoder to ask for a keyframe; none until the current one's first frame has come out, since that
    // frame is a keyframe (asked for meanwhile, the one after it would be one as well).
    std::shared_ptr<video::VideoEncoder> keyframeEncoder() const { return hasGivenAFrame_ ? encoder_ : nullptr; }

    // A new encoder is about to be made for pictures of `width` x `height`: its generation and the bitrate it
    // starts with; none when stopped.
    struct EncoderStart {
        std::uint64_t generation = 0;
        std::int64_t bitrate = 0;
    };
    std::optional<EncoderStart> beginEncoder(int width, int height);
    // Makes `encoder` the current one at `framesPerSecond`; the one it replaces.
    std::shared_ptr<video::VideoEncoder> useEncoder(std::shared_ptr<video::VideoEncoder> encoder,
                                                    int framesPerSecond);
    UpdateWait updateWait(std::uint64_t generation) const;

    // Makes `stream` the running one; false when stopped, when a newer encoder was installed or when another
    // stream runs.
    bool adopt(std::shared_ptr<CaptureStream> stream, DisplayPair displays, bool capturesSound,
               std::uint64_t generation);
    // Forgets `stream` if it is the running one; with `dropPicture` also the last picture.
    void forget(const std::shared_ptr<CaptureStream>& stream, bool dropPicture);
    // The running stream stopped by itself (`refused`: the user declined the capture): the stream to let go
    // of, none when it was not the running one or the pipeline is stopped.
    std::shared_ptr<CaptureStream> streamStopped(const CaptureStream& stream, bool refused);
    // Stops for good.
    Parts stop();

    // A picture from `from` at `now`; `stamp` is the time it shows.
    Step picture(const CaptureStream& from, PictureRef picture, std::uint64_t stamp, std::uint64_t now);
    // The frame slot a held picture waits for may have opened.
    Step heldPictureDue(std::uint64_t now);
    // The last picture again, if nothing was encoded within `ifIdleForMicros`.
    std::optional<Encode> lastPictureIfIdle(std::uint64_t now, std::uint64_t ifIdleForMicros);
    // An encoded frame of encoder `generation`: numbered and pushed to `frames`, or discarded. True when a
    // keyframe should be asked for.
    bool encoded(video::EncodedFrame frame, std::uint64_t generation, std::uint64_t now,
                 support::EventStream<video::EncodedFrame>& frames);

    // The encoder to tell the new rate, none when the admitted rate did not change.
    std::shared_ptr<video::VideoEncoder> setFrameRate(int asked);
    void setBitrate(std::int64_t bitsPerSecond) { bitrate_ = bitsPerSecond; }
    std::int64_t bitrate() const { return bitrate_; }

    double motionShare(std::uint64_t now) const { return motion_.share(now, captureRate_); }
    bool wasRefused() const { return wasRefused_; }
    std::uint64_t encodedPictures() const { return encodedPictures_; }
    void startFrameNumbersAt(std::uint32_t number) { nextFrameNumber_ = number; }

  private:
    struct Size {
        int width = 0;
        int height = 0;
        bool operator==(const Size&) const = default;
    };

    std::shared_ptr<CaptureStream> stream_;
    std::optional<DisplayPair> displays_;
    bool capturesSound_ = false;
    std::shared_ptr<video::VideoEncoder> encoder_;
    bool hasGivenAFrame_ = false;
    std::uint64_t generation_ = 0;
    std::uint32_t nextFrameNumber_ = 0;
    PictureRef last_;
    std::uint64_t lastAtMicros_ = 0;
    std::uint64_t lastFrameAtMicros_ = 0;
    std::int64_t bitrate_ = initialBitrate;
    bool isStopped_ = false;
    video::KeyframeRecovery recovery_{recoveryRetry};
    int captureRate_ = 60;
    video::CaptureFrameGate gate_{60};
    video::MotionMeter motion_{std::chrono::seconds(1)};
    bool isHeldPictureDue_ = false;  // a look at the held picture is scheduled
    video::sound::ForwardStamps stamps_;
    std::optional<Size> size_;
    std::optional<Size> staleSize_;
    bool wasRefused_ = false;
    std::uint64_t encodedPictures_ = 0;
};

}  // namespace velmor::hoststreaming
