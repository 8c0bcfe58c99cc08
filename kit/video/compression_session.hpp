#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kit/protocol/hello.hpp"

namespace velmor::video {

// How the samples of a PlanarPicture are to be read, as the stream's video usability information says it
// (the code points of ITU-T H.273).
struct ColourDescription {
    int primaries;
    int transfer;
    int matrix;
    bool fullRange;
};

// The screen's pixels are sRGB, whose primaries and transfer are BT.709's; the converter applies the BT.601
// matrix (SMPTE 170M) in limited range.
inline constexpr ColourDescription planarColour{1, 1, 6, false};

// A picture in planar 4:2:0 (Y, then U and V at half width and height), described by planarColour.
struct PlanarPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y, u, v;
    int strideY = 0, strideUV = 0;

    void allocate(int width, int height);
};

// What a compression session produced for one submitted picture.
struct CompressedPicture {
    std::vector<std::uint8_t> annexB;  // start-code NAL units, parameter sets first on keyframes
    bool isKeyframe = false;
    std::uint64_t captureTimestampMicros = 0;
};

// How the rate settings were taken (see VideoEncoderRateSupport).
struct SessionRateStatus {
    std::int32_t averageBitrateStatus = 0;  // 0 when the average bitrate was taken
    std::int32_t capStatus = 0;             // 0 when the peak rate was taken
    bool capReadBack = false;               // the peak could be read back and matched
};

struct CompressionSettings {
    int width = 0;
    int height = 0;
    protocol::VideoCodec codec = protocol::VideoCodec::h264;
    int framesPerSecond = 60;
    std::int64_t bitrate = 0;  // average and peak, bit/s
    bool lowLatency = true;    // zero-latency tuning
    int threads = 0;           // 0: up to eight, by the machine
};

// The seam to one encoder engine (software today, hardware later). Not thread-safe: the owning
// encoder calls it from one thread at a time. Failures are negative statuses.
class CompressionSession {
  public:
    virtual ~CompressionSession() = default;

    // Encodes one picture; keyframe forces an IDR with parameter sets. Output lands in `out`
    // (zero-latency sessions produce the picture's own packet at once).
    virtual std::int32_t encode(const PlanarPicture& picture, std::uint64_t captureTimestampMicros,
                                bool forceKeyframe, std::vector<CompressedPicture>& out) = 0;
    virtual SessionRateStatus setBitrate(std::int64_t bitsPerSecond) = 0;
    // Ends the stream, handing over whatever the engine still held.
    virtual void finish(std::vector<CompressedPicture>& out) = 0;
};

// Makes a session or returns null with a negative status in `status`.
using CompressionSessionFactory =
    std::function<std::unique_ptr<CompressionSession>(const CompressionSettings&, std::int32_t& status)>;

// libx264 through libavcodec for H.264, libx265 for HEVC.
std::unique_ptr<CompressionSession> makeSoftwareSession(const CompressionSettings& settings,
                                                        std::int32_t& status);

}  // namespace velmor::video
