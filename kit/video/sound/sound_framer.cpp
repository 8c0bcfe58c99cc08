/*
 * Cuts a stream of samples into timed blocks, measures their level and decides which are worth
 * sending. The framer carries leftover samples and the capture time of the first of them from call
 * to call, so block times follow from sample counts and are only nudged by incoming stamps. The
 * send policy is a separate state machine fed one verdict per block, in order.
 */
#include "kit/video/sound/sound_framer.hpp"

#include <algorithm>
#include <cmath>

namespace velmor::video::sound {

namespace {
std::uint64_t framesToMicros(std::uint64_t frames) {
    return frames * 1'000'000 / 48'000;
}
}  // namespace

std::string_view name(SoundSignal signal) {
    return signal == SoundSignal::silent ? "silent" : "present";
}

std::optional<SoundSignal> soundSignalFromRaw(std::string_view raw) {
    if (raw == "silent") {
        return SoundSignal::silent;
    }
    if (raw == "present") {
        return SoundSignal::present;
    }
    return std::nullopt;
}

double SoundLevel::decibels(std::span<const float> samples) {
    if (samples.empty()) {
        return floor;
    }
    double sum = 0;
    for (float s : samples) {
        sum += static_cast<double>(s) * static_cast<double>(s);
    }
    const double mean = sum / static_cast<double>(samples.size());
    // Zero would send the logarithm to minus infinity, and a NaN mean fails the test too, so both
    // give the floor. A constant 0.1 has mean square 0.01, hence about -20 dB.
    if (!(mean > 0)) {
        return floor;
    }
    return std::max(10.0 * std::log10(mean), floor);
}

SoundSignal SoundLevel::signal(std::span<const float> samples) {
    const double level = decibels(samples);
    return level >= floor && level > silenceThreshold ? SoundSignal::present : SoundSignal::silent;
}

std::vector<SoundFramer::Block> SoundFramer::append(std::span<const float> samples,
                                                    std::uint64_t captureTimestampMicros) {
    bool keepLine = false;
    if (isAnchored_) {
        // The time the new samples should carry if they continue the pending ones: 960 pending
        // floats are 480 frames, so 10,000 µs after the pending start.
        const std::uint64_t expected = pendingTimestamp_ + framesToMicros(pending_.size() / 2);
        const std::uint64_t gap = captureTimestampMicros > expected ? captureTimestampMicros - expected
                                                                    : expected - captureTimestampMicros;
        if (gap <= maximumGapMicros) {
            keepLine = true;
            if (captureTimestampMicros < expected) {
                // A gap of 1,000 µs moves the line by only 200 per call. Including the timestamp
                // itself in the minimum keeps the unsigned value from passing below 0.
                pendingTimestamp_ -= std::min({gap, maximumSlewMicros, pendingTimestamp_});
            } else {
                pendingTimestamp_ += std::min(gap, maximumSlewMicros);
            }
        }
    }
    // Leftovers are discarded on a jump, because a block joining old and new samples would have no
    // single valid start time.
    if (!keepLine) {
        pending_.clear();
        pendingTimestamp_ = captureTimestampMicros;
        isAnchored_ = true;
    }
    pending_.insert(pending_.end(), samples.begin(), samples.end());

    std::vector<Block> blocks;
    std::size_t offset = 0;
    while (pending_.size() - offset >= blockFloats) {
        Block block;
        block.samples.assign(pending_.begin() + static_cast<std::ptrdiff_t>(offset),
                             pending_.begin() + static_cast<std::ptrdiff_t>(offset + blockFloats));
        block.captureTimestampMicros = pendingTimestamp_ + framesToMicros(offset / 2);
        blocks.push_back(std::move(block));
        offset += blockFloats;
    }
    // Block times above are offsets from the old start, so the start moves only after the loop.
    // Fewer than 1,920 floats remain.
    if (offset > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
        pendingTimestamp_ += framesToMicros(offset / 2);
    }
    return blocks;
}

void SoundFramer::reset() {
    pending_.clear();
    isAnchored_ = false;
}

SoundSendPolicy::Decision SoundSendPolicy::decide(SoundSignal signal) {
    if (signal == SoundSignal::present) {
        silentRun_ = 0;
        // The very first sound follows no earlier packet, so it is not marked as ending a pause.
        const bool followsPause = isPaused_ && hasSent_;
        isPaused_ = false;
        hasSent_ = true;
        return {true, followsPause};
    }
    if (isPaused_) {
        return {false, false};
    }
    // By default 25 silent blocks (500 ms) still go out, and the 26th starts the pause.
    silentRun_ += 1;
    if (silentRun_ <= hangoverPackets) {
        return {true, false};
    }
    isPaused_ = true;
    return {false, false};
}

// Starting paused keeps leading silence unsent. hasSent_ is kept, so sound after a reset is marked
// as following a pause if anything was sent before.
void SoundSendPolicy::reset() {
    silentRun_ = 0;
    isPaused_ = true;
}

}  // namespace velmor::video::sound
