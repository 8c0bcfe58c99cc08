#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "kit/protocol/hello.hpp"
#include "kit/video/compression_session.hpp"
#include "kit/video/encoded_frame.hpp"
#include "kit/video/picture_converter.hpp"
#include "kit/support/error.hpp"

namespace velmor::video {

struct VideoEncoderConfiguration {
    int width = 0;
    int height = 0;
    protocol::VideoCodec codec = protocol::VideoCodec::h264;
    int framesPerSecond = 60;
    std::int64_t bitrate = 8'000'000;

    // Sizes of at least 16 and even, frame rate and bitrate above 0.
    bool isValid() const;
    bool operator==(const VideoEncoderConfiguration&) const = default;
};

class VideoEncoderError : public support::Error {
  public:
    enum class Kind : std::uint8_t { sessionCreationFailed, encodeFailed, invalidConfiguration, closed };

    VideoEncoderError(Kind kind, std::int32_t status = 0);
    Kind kind() const noexcept { return kind_; }
    std::int32_t status() const noexcept { return status_; }
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const VideoEncoderError& o) const noexcept {
        return kind_ == o.kind_ && status_ == o.status_;
    }

  private:
    Kind kind_;
    std::int32_t status_;
    std::string message_;
};

struct VideoEncoderRateSupport {
    struct Cap {
        enum class Kind : std::uint8_t { refused, confirmed, unconfirmed };
        Kind kind = Kind::unconfirmed;
        std::int32_t status = 0;  // for `refused`
        bool operator==(const Cap&) const = default;
    };

    bool usesLowLatencyRateControl = false;
    std::int32_t averageBitrateStatus = 0;
    Cap cap;

    bool followsBitrate() const { return averageBitrateStatus == 0; }
    bool operator==(const VideoEncoderRateSupport&) const = default;
};

// Turns captured pictures into numbered EncodedFrame values for the video senders: real-time, no
// reordering, no periodic or scene-cut keyframes, a keyframe exactly when asked. Conversion runs on
// the caller's thread and compression on the encoder's own thread, so the two overlap; `output` is
// called on the encoder's thread. Thread-safe.
class VideoEncoder {
  public:
    using Output = std::function<void(EncodedFrame)>;

    struct Tuning {
        int encoderThreads = 0;   // 0: the session's choice
        int conversionThreads = 2;  // worker threads of the colour conversion
        // For live pictures: a picture still waiting for the encoder when a newer one comes is replaced by
        // it and counted as dropped (its keyframe force goes to the newer one), as a real-time session drops
        // late frames, and `encode` never waits. Otherwise `encode` waits, and every picture is encoded.
        bool replacesWaitingPicture = false;
    };

    VideoEncoder(VideoEncoderConfiguration configuration, Output output);
    VideoEncoder(VideoEncoderConfiguration configuration, Output output, Tuning tuning);
    // With another engine behind the seam (a hardware encoder, or a fake in tests).
    VideoEncoder(VideoEncoderConfiguration configuration, Output output, Tuning tuning,
                 CompressionSessionFactory factory);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Converts and submits one picture; returns once it is queued for compression (it waits while the
    // previous picture is still queued, unless that one is replaced: see Tuning). Throws `closed` after
    // invalidate, `encodeFailed` for an unusable buffer.
    void encode(const PixelBuffer& picture, std::uint64_t captureTimestampMicros);
    // Submits a picture that is already planar 4:2:0 of the configured size.
    void encode(PlanarPicture picture, std::uint64_t captureTimestampMicros);
    void requestKeyframe();
    // Up to 100,000 bit/s becomes 100,000; an unchanged value does nothing.
    void setBitrate(std::int64_t bitsPerSecond);
    // Below 1 becomes 1. The engine keeps its declared rate; the bitrate it is given is scaled so that
    // the bits per second still match when fewer pictures arrive.
    void setFrameRate(int framesPerSecond);
    // Waits until every submitted picture has come out.
    void flush();
    // Finishes pending pictures and ends the session; later `encode` calls throw `closed`.
    void invalidate();

    const VideoEncoderConfiguration& configuration() const { return configuration_; }
    std::int64_t droppedFrameCount() const;
    VideoEncoderRateSupport rateSupport() const;
    std::int64_t bitrate() const;
    int framesPerSecond() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    VideoEncoderConfiguration configuration_;
};

}  // namespace velmor::video
