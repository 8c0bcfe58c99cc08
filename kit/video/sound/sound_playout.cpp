/*
 * Absorbs network jitter between arriving packets and a steady demand for samples. Packets are
 * pushed into a map by sequence; pull drains the current decoded packet and calls advance for
 * another whenever it is used up. Advance starts playout once enough packets are held, trims
 * excess delay, then plays, conceals or skips, with next_ naming the sequence due. Running dry
 * stops playout and makes the next push raise the target depth, while long calm lowers it again.
 * SoundRing is an independent circular store for finished samples.
 */
#include "kit/video/sound/sound_playout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velmor::video::sound {

namespace {

constexpr std::size_t maximumPayload = 1157;
constexpr std::size_t packetFloats = 1920;
constexpr std::int64_t restartDistance = 1000;
constexpr int maximumSkips = 16;
constexpr std::uint64_t catchUpAfterMicros = 60'000;

// The wrapped difference read as signed keeps order across the 32-bit wrap: from 4,294,967,295 to
// 1 the distance is 2.
std::int32_t distance(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b);
}

}  // namespace

// Errors under 6 ms are left alone, and each further 4 ms adds a frame up to four: 6,000 gives 1,
// 10,000 gives 2, 18,000 or more gives 4. Negative errors give the same counts with a minus sign.
int SoundPacing::framesToShorten(double errorMicros) {
    const double magnitude = std::abs(errorMicros);
    if (!(magnitude >= 6'000)) {
        return 0;
    }
    const double steps = std::floor((magnitude - 6'000) / 4'000) + 1;
    const int n = static_cast<int>(std::min(steps, 4.0));
    return errorMicros > 0 ? n : -n;
}

// Linear interpolation, each channel on its own. For 960 frames squeezed into 956, output frame 1
// reads at about 1.004, between input frames 1 and 2. The index clamps matter when lengthening,
// where the last position has no right-hand neighbour and repeats the final frame.
std::vector<float> SoundPacing::resampled(std::span<const float> samples, int frames) {
    const std::size_t m = samples.size() / 2;
    if (samples.size() < 4 || frames <= 0 || static_cast<std::size_t>(frames) == m) {
        return {samples.begin(), samples.end()};
    }
    std::vector<float> out(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const double p = static_cast<double>(i) * static_cast<double>(m) / static_cast<double>(frames);
        const std::size_t e = std::min(static_cast<std::size_t>(std::floor(p)), m - 1);
        const std::size_t f = std::min(e + 1, m - 1);
        const double t = p - static_cast<double>(e);
        for (std::size_t c = 0; c < 2; ++c) {
            const double a = samples[2 * e + c];
            const double b = samples[2 * f + c];
            out[2 * static_cast<std::size_t>(i) + c] = static_cast<float>(a + (b - a) * t);
        }
    }
    return out;
}

SoundPlayoutBuffer::SoundPlayoutBuffer(SoundPlayoutConfiguration configuration)
    : configuration_(configuration),
      targetDepth_(configuration.minimumDepth < 2 ? 1 : configuration.minimumDepth) {}

// Packets still encoded are counted as 960 frames each, whatever they later decode or pace to.
int SoundPlayoutBuffer::framesHeld() const {
    return framesPerPacket * depth() + static_cast<int>((current_.size() - offset_) / 2);
}

// The map's numeric order is wrong across a sequence wrap: with 4,294,967,295 and 0 held, the
// older is the former, so every key is compared by distance.
std::optional<std::uint32_t> SoundPlayoutBuffer::oldestHeld() const {
    std::optional<std::uint32_t> oldest;
    for (const auto& [sequence, entry] : packets_) {
        if (!oldest || distance(sequence, *oldest) < 0) {
            oldest = sequence;
        }
    }
    return oldest;
}

// The learned target depth, the calm count and the statistics are kept, so a jump in sequence does
// not undo the adaptation.
void SoundPlayoutBuffer::restart() {
    packets_.clear();
    next_.reset();
    current_.clear();
    offset_ = 0;
    last_.clear();
    concealedRun_ = 0;
    isPlaying_ = false;
    isCatchingUp_ = false;
    playheadCaptureMicros_.reset();
    smoothedWaitMicros_.reset();
}

void SoundPlayoutBuffer::reset() {
    restart();
    ranDry_ = false;
    lastPullAtMicros_.reset();
}

void SoundPlayoutBuffer::push(std::uint32_t sequence, std::span<const std::uint8_t> payload,
                              std::uint64_t captureTimestampMicros, bool followsPause,
                              std::uint64_t nowMicros) {
    if (payload.empty() || payload.size() > maximumPayload) {
        return;
    }
    // The first packet after an underrun tells why it happened. If the sender had paused, the gap
    // was expected; otherwise the buffer was too shallow and its target grows by one, up to the
    // maximum.
    if (ranDry_) {
        if (!followsPause) {
            targetDepth_ = std::min(targetDepth_ + 1, configuration_.maximumDepth);
        }
        ranDry_ = false;
        calm_ = 0;
    }
    // Before playout has a due sequence, packets are measured against the oldest held, and one
    // older than that is still accepted.
    std::optional<std::uint32_t> reference = next_ ? next_ : oldestHeld();
    if (reference) {
        const std::int64_t d = distance(sequence, *reference);
        // More than 1,000 packets away in either direction, 20 s of sound, counts as a new stream.
        // This packet then becomes the first one held after the restart.
        if (d > restartDistance || d < -restartDistance) {
            restart();
        } else if (next_ && d < 0) {
            stats_.packetsLate += 1;
            return;
        }
    }
    // A repeated sequence that is still held replaces the earlier entry, arrival time included.
    packets_[sequence] = Entry{{payload.begin(), payload.end()}, captureTimestampMicros, nowMicros};
    if (packets_.size() > maximumHeld) {
        const std::uint32_t oldest = *oldestHeld();
        packets_.erase(oldest);
        stats_.packetsDropped += 1;
        // If the evicted packet was due or still ahead, playout moves past it instead of waiting
        // for a sequence that is gone.
        if (next_ && distance(*next_, oldest) <= 0) {
            next_ = oldest + 1;
        }
    }
}

void SoundPlayoutBuffer::tryStart(std::uint64_t nowMicros) {
    if (packets_.empty() || depth() < targetDepth_) {
        return;
    }
    if (!next_) {
        next_ = oldestHeld();
    }
    // A large backlog with no pull in the last 60 ms means the reader was away, not that packets
    // came too fast. It is then worked off by shortening packets instead of dropping them.
    const bool pulledRecently = lastPullAtMicros_ && nowMicros >= *lastPullAtMicros_ &&
                                nowMicros - *lastPullAtMicros_ <= catchUpAfterMicros;
    isCatchingUp_ =
        configuration_.correctsDrift && depth() > configuration_.maximumDepth + 1 && !pulledRecently;
    isPlaying_ = true;
    smoothedWaitMicros_.reset();
    gain_ = 0;
    fadeRemaining_ = configuration_.fadeInFrames;
}

void SoundPlayoutBuffer::dropBeyondDepth() {
    // Dropping is suspended while catching up; the mode ends once at most one packet above the
    // target is held.
    if (isCatchingUp_) {
        if (depth() <= targetDepth_ + 1) {
            isCatchingUp_ = false;
        }
        return;
    }
    if (depth() <= configuration_.maximumDepth + 1) {
        return;
    }
    // Cuts back to the target, not just under the limit. With the default maximum of 4 and a
    // target of 2, six held packets lose the four oldest. The cut breaks the waveform, so playout
    // fades in from zero.
    while (depth() > targetDepth_ && !packets_.empty()) {
        packets_.erase(*oldestHeld());
        stats_.packetsDropped += 1;
    }
    next_ = oldestHeld();
    smoothedWaitMicros_.reset();
    gain_ = 0;
    fadeRemaining_ = configuration_.fadeInFrames;
}

// Repeats the last good packet under a falling ramp. With the default of two concealed packets,
// the first runs from 1.0 to 0.5 and the second from 0.5 to 0. Both start from the unscaled last_,
// so the ramps do not multiply. Without a full-size last packet the result is silence.
void SoundPlayoutBuffer::conceal() {
    stats_.packetsConcealed += 1;
    const int n = concealedRun_;
    const int d = configuration_.concealedBeforeRefill < 2 ? 1 : configuration_.concealedBeforeRefill;
    const float start = std::max(1.0f - static_cast<float>(n) / static_cast<float>(d), 0.0f);
    const float end = std::max(1.0f - static_cast<float>(n + 1) / static_cast<float>(d), 0.0f);
    if (last_.size() == packetFloats) {
        current_ = last_;
    } else {
        current_.assign(packetFloats, 0.0f);
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(framesPerPacket); ++i) {
        const float g = start + static_cast<float>(i) * (end - start) / static_cast<float>(framesPerPacket);
        current_[2 * i] *= g;
        current_[2 * i + 1] *= g;
    }
    concealedRun_ = n + 1;
    // The next real packet fades up from where this ramp ended.
    gain_ = end;
    fadeRemaining_ = configuration_.fadeInFrames;
}

// Raises the gain evenly to 1 over the frames left: from 0.5 with 240 left, each frame adds 0.5 /
// 240. If the packet is shorter than the fade, the gain reached and the remaining count carry over
// to the next one.
void SoundPlayoutBuffer::fadeIn() {
    const int r = fadeRemaining_;
    const float step = (1.0f - gain_) / static_cast<float>(r < 2 ? 1 : r);
    const int frames = std::min(r, static_cast<int>(current_.size() / 2));
    float running = gain_;
    for (int i = 0; i < frames; ++i) {
        running += step;
        current_[2 * static_cast<std::size_t>(i)] *= running;
        current_[2 * static_cast<std::size_t>(i) + 1] *= running;
    }
    fadeRemaining_ -= frames;
    gain_ = fadeRemaining_ <= 0 ? 1.0f : running;
    fadeRemaining_ = std::max(fadeRemaining_, 0);
}

std::vector<float> SoundPlayoutBuffer::paced(std::vector<float> decoded, const Entry& entry,
                                             std::uint64_t nowMicros) {
    if (!configuration_.correctsDrift || decoded.size() != packetFloats) {
        return decoded;
    }
    const double waited =
        nowMicros > entry.arrivedAtMicros ? static_cast<double>(nowMicros - entry.arrivedAtMicros) : 0;
    // Each packet moves the average by 1/32 of its difference, so one late arrival hardly changes
    // the pace.
    smoothedWaitMicros_ =
        smoothedWaitMicros_ ? *smoothedWaitMicros_ + (waited - *smoothedWaitMicros_) / 32 : waited;
    // The wait aimed for is half a packet less than the target depth: 30,000 µs at depth 2. A
    // smoothed wait of 42,000 is 12,000 over, so the packet shrinks by 2 frames to 958. Catching
    // up takes 19 frames, about 2 % faster.
    const int change =
        isCatchingUp_ ? 19
                      : SoundPacing::framesToShorten(*smoothedWaitMicros_ - (targetDepth_ - 0.5) * 20'000);
    if (change == 0) {
        return decoded;
    }
    stats_.framesPaced += std::abs(change);
    return SoundPacing::resampled(decoded, framesPerPacket - change);
}

bool SoundPlayoutBuffer::advance(std::uint64_t nowMicros, const SoundDecodeFunction& decode) {
    current_.clear();
    offset_ = 0;
    if (!isPlaying_) {
        tryStart(nowMicros);
    }
    dropBeyondDepth();
    if (!isPlaying_ || !next_) {
        return false;
    }
    int skips = 0;
    while (true) {
        const std::uint32_t s = *next_;
        if (auto held = packets_.find(s); held != packets_.end()) {
            Entry entry = std::move(held->second);
            packets_.erase(held);
            std::vector<float> decoded = decode ? decode(entry.payload) : std::vector<float>{};
            // An odd count would swap the channels of everything after it.
            if (!decoded.empty() && decoded.size() <= 2 * packetFloats && decoded.size() % 2 == 0) {
                // Kept before pacing and fading, so that concealment repeats the full-length
                // packet at its own level.
                last_ = decoded;
                current_ = paced(std::move(decoded), entry, nowMicros);
                playheadCaptureMicros_ = entry.captureTimestampMicros;
                concealedRun_ = 0;
                stats_.packetsPlayed += 1;
                if (fadeRemaining_ > 0) {
                    fadeIn();
                }
                // By default 500 played packets, about 10 s, without a raise of the target lower
                // it by one, never below the configured minimum.
                calm_ += 1;
                if (calm_ >= configuration_.calmPackets) {
                    calm_ = 0;
                    targetDepth_ = std::max(configuration_.minimumDepth, targetDepth_ - 1);
                }
                next_ = s + 1;
                return true;
            }
        }
        // Reached both when the due packet is absent and when it failed to decode. A concealed
        // packet uses up its sequence number, so the real one counts as late if it comes
        // afterwards.
        if (concealedRun_ < configuration_.concealedBeforeRefill) {
            conceal();
            next_ = s + 1;
            return true;
        }
        // Nothing is left to play. Forgetting the due sequence lets playout resume at whatever is
        // oldest once the target depth is held again.
        if (packets_.empty()) {
            stats_.underruns += 1;
            ranDry_ = true;
            isPlaying_ = false;
            next_.reset();
            playheadCaptureMicros_.reset();
            concealedRun_ = 0;
            return false;
        }
        // Later packets exist, so the gap is jumped. Each may fail to decode in turn, hence the
        // bound on the jumps made within one call.
        if (skips >= maximumSkips) {
            conceal();
            next_ = s + 1;
            return true;
        }
        skips += 1;
        next_ = oldestHeld();
    }
}

std::vector<float> SoundPlayoutBuffer::pull(int frameCount, std::uint64_t nowMicros,
                                            const SoundDecodeFunction& decode) {
    std::vector<float> out(static_cast<std::size_t>(std::max(frameCount, 0)) * 2, 0.0f);
    std::size_t filled = 0;
    while (filled < out.size()) {
        if (offset_ >= current_.size() && !advance(nowMicros, decode)) {
            break;
        }
        if (current_.empty()) {
            break;
        }
        const std::size_t chunk = std::min(out.size() - filled, current_.size() - offset_);
        std::copy_n(current_.begin() + static_cast<std::ptrdiff_t>(offset_), chunk,
                    out.begin() + static_cast<std::ptrdiff_t>(filled));
        offset_ += chunk;
        filled += chunk;
        // The playhead runs on with the samples handed out, through concealment too, and is set
        // afresh by each packet played.
        if (playheadCaptureMicros_) {
            *playheadCaptureMicros_ += static_cast<std::uint64_t>(chunk / 2) * 1'000'000 / 48'000;
        }
    }
    // Lets tryStart tell steady pulling from a return after a break.
    lastPullAtMicros_ = nowMicros;
    return out;
}

void SoundRing::write(std::span<const float> samples, std::optional<std::uint64_t> endCaptureMicros) {
    const std::size_t written = std::min(samples.size(), capacity - count_);
    // The free space may wrap: at position 32,000, 1,920 floats split into 768 at the end and
    // 1,152 at the start.
    std::size_t position = (readIndex_ + count_) % capacity;
    const std::size_t first = std::min(written, capacity - position);
    std::copy_n(samples.begin(), first, samples_.begin() + static_cast<std::ptrdiff_t>(position));
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(first), written - first, samples_.begin());
    count_ += written;
    endCaptureMicros_ = endCaptureMicros;
}

std::size_t SoundRing::read(std::span<float> destination) {
    // Records what was asked for, not what was available, so a starved reader still shows its true
    // demand.
    lastRequestFrames_ = destination.size() / 2;
    const std::size_t copied = std::min(destination.size(), count_);
    const std::size_t first = std::min(copied, capacity - readIndex_);
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(readIndex_), first, destination.begin());
    std::copy_n(samples_.begin(), copied - first, destination.begin() + static_cast<std::ptrdiff_t>(first));
    readIndex_ = (readIndex_ + copied) % capacity;
    count_ -= copied;
    return copied;
}

void SoundRing::clear() {
    readIndex_ = 0;
    count_ = 0;
    endCaptureMicros_.reset();
}

}  // namespace velmor::video::sound
