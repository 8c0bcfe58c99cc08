#pragma once
// Synthetic pictures for the receiving side's tests: four flat quadrants whose luma is known, encoded
// by the system's own encoder.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kit/video/picture_decompressor.hpp"
#include "kit/video/video_encoder.hpp"

namespace velmor::video::testing {

// Grey levels of the quadrants: top left, top right, bottom left, bottom right.
inline constexpr std::uint8_t quadrantGrey[4] = {235, 20, 128, 64};

// Limited-range luma of a grey level (the same under every matrix: a grey has no chroma).
inline int expectedLuma(std::uint8_t grey) { return 16 + (grey * 219 + 127) / 255; }

// `noiseRows` rows at the top change randomly from picture to picture, to cost the encoder bits.
inline std::vector<std::uint8_t> quadrantPicture(int width, int height, int shift = 0, int noiseRows = 0,
                                                 std::uint32_t noiseSeed = 0) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    std::uint32_t noise = 2463534242U + noiseSeed * 2654435761U;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int q = (x < width / 2 ? 0 : 1) + (y < height / 2 ? 0 : 2);
            std::uint8_t grey = quadrantGrey[(q + shift) % 4];
            if (y < noiseRows) {
                noise ^= noise << 13;
                noise ^= noise >> 17;
                noise ^= noise << 5;
                grey = static_cast<std::uint8_t>(noise);
            }
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = p[1] = p[2] = grey;
            p[3] = 0;
        }
    }
    return pixels;
}

// Encodes `count` pictures (the quadrant pattern rotating by one step per picture); the first is a
// keyframe and so is every picture listed in `keyframes`.
inline std::vector<EncodedFrame> encodeQuadrants(protocol::VideoCodec codec, int width, int height, int count,
                                                 std::vector<int> keyframes = {}) {
    std::mutex mutex;
    std::vector<EncodedFrame> frames;
    VideoEncoderConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.codec = codec;
    configuration.framesPerSecond = 60;
    configuration.bitrate = 4'000'000;
    VideoEncoder encoder(configuration, [&](EncodedFrame frame) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(frame));
    });
    for (int i = 0; i < count; ++i) {
        const auto pixels = quadrantPicture(width, height, i);
        for (int k : keyframes) {
            if (k == i) encoder.requestKeyframe();
        }
        encoder.encode(PixelBuffer{width, height, width * 4, pixels}, 1'000'000ULL + 16'667ULL * i);
    }
    encoder.flush();
    std::lock_guard lock(mutex);
    return frames;
}

// The luma at the centre of quadrant q of a decoded picture.
inline int quadrantLuma(const DecodedPicture& picture, int q) {
    const int x = (q % 2 == 0) ? picture.width / 4 : picture.width * 3 / 4;
    const int y = (q < 2) ? picture.height / 4 : picture.height * 3 / 4;
    return picture.lumaAt(x, y);
}

}  // namespace velmor::video::testing
