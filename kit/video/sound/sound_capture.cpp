/*
 * Turns captured sound blocks into interleaved stereo floats and places them on the caller's
 * microsecond clock. The reader refuses a block at the first mismatch in format, length or memory.
 * For the time, it works out when the block would have begun had it ended now, and CaptureClock
 * chooses between that fallback and the block's own stamp. ForwardStamps holds the one piece of
 * state here, the last stamp given out.
 */
#include "kit/video/sound/sound_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmor::video::sound {

std::optional<std::vector<float>> SoundSampleReader::interleaved(const CapturedSoundBuffer& buffer) {
    if (!buffer.isValid || !buffer.format) {
        return std::nullopt;
    }
    const auto& format = *buffer.format;
    if (!format.isLinearPCM || !format.isFloat || format.bitsPerChannel != 32) {
        return std::nullopt;
    }
    // Truncation lets a rate such as 48,000.5 pass, while NaN and infinity are refused first.
    if (!std::isfinite(format.sampleRate) || std::trunc(format.sampleRate) != 48'000 ||
        format.channels != 2) {
        return std::nullopt;
    }
    const std::int64_t n = buffer.frames;
    // The range check must precede the cast, since a negative count would become a huge size.
    if (n < 1 || n > maximumFrames) {
        return std::nullopt;
    }
    const auto frames = static_cast<std::size_t>(n);
    std::vector<float> result(2 * frames, 0.0f);
    if (format.isNonInterleaved) {
        if (buffer.buffers.size() != 2) {
            return std::nullopt;
        }
        for (std::size_t c = 0; c < 2; ++c) {
            const auto& plane = buffer.buffers[c];
            if (plane.empty() || plane.size() < 4 * frames) {
                return std::nullopt;
            }
            // Frame i of channel c lands at 2 * i + c. Copying bytes avoids reading floats through
            // a byte span that need not be aligned for them.
            for (std::size_t i = 0; i < frames; ++i) {
                std::memcpy(&result[2 * i + c], plane.data() + 4 * i, 4);
            }
        }
    } else {
        if (buffer.buffers.empty()) {
            return std::nullopt;
        }
        const auto& data = buffer.buffers.front();
        if (data.empty() || data.size() < 4 * 2 * frames) {
            return std::nullopt;
        }
        std::memcpy(result.data(), data.data(), 4 * 2 * frames);
    }
    return result;
}

std::uint64_t SoundSampleReader::captureMicros(const CapturedSoundBuffer& buffer, std::uint64_t nowMicros) {
    // A negative count is taken as 0 frames; 480 frames give 10,000 µs.
    const auto frames = static_cast<std::uint64_t>(std::max<std::int64_t>(buffer.frames, 0));
    const std::uint64_t duration = frames * 1'000'000 / 48'000;
    const std::uint64_t fallback = nowMicros > duration ? nowMicros - duration : 0;
    if (buffer.presentationSeconds) {
        return CaptureClock::micros(*buffer.presentationSeconds, fallback, nowMicros);
    }
    return fallback;
}

std::uint64_t CaptureClock::micros(std::optional<double> mediaSeconds,
                                   std::optional<std::uint64_t> arrivedMicros, std::uint64_t nowMicros) {
    const std::uint64_t fallback = arrivedMicros.value_or(nowMicros);
    if (!mediaSeconds) {
        return fallback;
    }
    return micros(*mediaSeconds, fallback, nowMicros);
}

std::uint64_t CaptureClock::micros(double stampSeconds, std::uint64_t arrivedMicros,
                                   std::uint64_t nowMicros) {
    const double nowSeconds = static_cast<double>(nowMicros) / 1'000'000.0;
    // With now at 10 s, a stamp of 9.75 s gives 9,750,000, but one of 9.5 s is already too old and
    // yields the arrival time.
    if (!std::isfinite(stampSeconds) || stampSeconds <= 0 || stampSeconds > nowSeconds ||
        !(nowSeconds - stampSeconds < 0.5)) {
        return arrivedMicros;
    }
    const auto stamp = static_cast<std::uint64_t>(stampSeconds * 1'000'000.0);
    return std::min(nowMicros, stamp);
}

std::uint64_t ForwardStamps::next(std::uint64_t stamp) {
    // Stamps 100 and 90 come out as 100 and 101. After UINT64_MAX the + 1 would wrap to 0, so the
    // stamp is then taken as it is.
    if (last_ && *last_ != UINT64_MAX) {
        stamp = std::max(stamp, *last_ + 1);
    }
    last_ = stamp;
    return stamp;
}

}  // namespace velmor::video::sound
