/*
 * Connects packet arrival, decoding and the speaker across threads. Push feeds the jitter buffer,
 * fill decodes from it into the ring, and read copies from the ring; with a worker, read wakes it
 * to fill again, otherwise pull does both steps on the caller's thread. jitterLock_ covers the
 * buffer and decoder, speakerLock_ the ring and the sound age. Where both are held, jitterLock_ is
 * taken first, and that order must be kept to avoid deadlock.
 */
#include "kit/video/sound/sound_playout_queue.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "kit/video/sound/opus_sound_codec.hpp"

namespace velmor::video::sound {

namespace {
std::uint64_t playoutFramesToMicros(std::uint64_t frames) {
    return frames * 1'000'000 / 48'000;
}
}  // namespace

std::optional<SoundDecodeFunction> SoundPlayoutQueue::opusDecoder() {
    try {
        // std::function needs a copyable callable, so the decoder is shared: copies of the
        // function use one decoder and its running state.
        auto decoder = std::make_shared<OpusSoundDecoder>();
        return SoundDecodeFunction(
            [decoder](std::span<const std::uint8_t> payload) { return decoder->decode(payload); });
    } catch (const SoundCodecError&) {
        return std::nullopt;
    }
}

SoundPlayoutQueue::SoundPlayoutQueue(SoundPlayoutConfiguration configuration, bool pumpsItself, Clock clock,
                                     DecoderFactory makeDecoder)
    : buffer_(configuration), clock_(std::move(clock)), makeDecoder_(std::move(makeDecoder)) {
    if (pumpsItself) {
        worker_ = support::OwnedThread("velmor-playout", [this] { workerLoop(); });
    }
}

SoundPlayoutQueue::~SoundPlayoutQueue() {
    if (worker_.holdsThread()) {
        // The flag is set before the signal, so the woken worker sees it and returns; the join
        // must finish before the members it uses are destroyed.
        stopping_.store(true);
        signals_.fetch_add(1);
        signals_.notify_one();
        worker_.join();
    }
}

void SoundPlayoutQueue::workerLoop() {
    while (true) {
        // Blocks while the count is 0. Clearing it before the fill merges signals that have piled
        // up, while one arriving during the fill leaves the count above 0 and causes another pass.
        signals_.wait(0);
        signals_.store(0);
        if (stopping_.load()) {
            return;
        }
        fill(std::nullopt, clock_ ? clock_() : 0);
    }
}

void SoundPlayoutQueue::signalWorker() {
    // Lock-free, so the real-time caller never blocks here.
    signals_.fetch_add(1);
    signals_.notify_one();
}

void SoundPlayoutQueue::push(const protocol::AudioPacket& packet, std::uint64_t nowMicros) {
    std::lock_guard jitter(jitterLock_);
    lastPushAtMicros_ = nowMicros;
    buffer_.push(packet.sequence, packet.payload, packet.captureTimestampMicros, packet.followsPause,
                 nowMicros);
}

// jitterLock_ is held throughout, so fills cannot overlap. speakerLock_ is released during
// decoding, so read does not wait for it. The ring can only drain in between, which leaves room
// for the amount worked out here.
void SoundPlayoutQueue::fill(std::optional<std::size_t> minimumFrames, std::uint64_t nowMicros) {
    std::lock_guard jitter(jitterLock_);
    std::size_t missing = 0;
    {
        std::lock_guard speaker(speakerLock_);
        const std::size_t wanted = std::min(
            minimumFrames ? *minimumFrames : ring_.lastRequestFrames() + headroomFrames, maximumRingFrames);
        const std::size_t held = ring_.count() / 2;
        missing = wanted > held ? wanted - held : 0;
    }
    if (missing == 0) {
        return;
    }
    if (!decode_) {
        if (hasNoDecoder_) {
            decode_ = SoundDecodeFunction([](std::span<const std::uint8_t>) { return std::vector<float>{}; });
        } else {
            decode_ = makeDecoder_ ? makeDecoder_() : std::nullopt;
            if (!decode_) {
                hasNoDecoder_ = true;
                decode_ =
                    SoundDecodeFunction([](std::span<const std::uint8_t>) { return std::vector<float>{}; });
            }
        }
    }
    const auto samples = buffer_.pull(static_cast<int>(missing), nowMicros, *decode_);
    // Once playout has stopped there is no capture time to report, and read then leaves the age as
    // it was.
    const auto end = buffer_.isPlaying() ? buffer_.playheadCaptureMicros() : std::nullopt;
    std::lock_guard speaker(speakerLock_);
    ring_.write(samples, end);
}

std::size_t SoundPlayoutQueue::read(std::span<float> destination, std::uint64_t nowMicros,
                                    std::uint64_t outputDelayMicros) {
    bool needsMore = false;
    std::size_t copied = 0;
    {
        std::lock_guard speaker(speakerLock_);
        // Must run before the ring is read, since the age belongs to the first sample about to be
        // copied. With 480 frames held and an end time of 5,000,000, that sample was captured at
        // 4,990,000; heard at 5,050,000, its age is 60,000 µs.
        if (ring_.count() > 0 && ring_.endCaptureMicros()) {
            constexpr auto int64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            // Both times are capped at the signed maximum, so the subtraction below cannot
            // overflow. The age may be negative.
            const std::uint64_t heardAt = std::min(
                nowMicros > int64Max - std::min(outputDelayMicros, int64Max) ? int64Max
                                                                             : nowMicros + outputDelayMicros,
                int64Max);
            const std::uint64_t duration = playoutFramesToMicros(ring_.count() / 2);
            const std::uint64_t end = *ring_.endCaptureMicros();
            const std::uint64_t captured = std::min(end > duration ? end - duration : 0, int64Max);
            age_ = std::make_pair(static_cast<std::int64_t>(heardAt) - static_cast<std::int64_t>(captured),
                                  nowMicros);
        }
        copied = ring_.read(destination);
        // Read under the lock: the worker may be writing the ring at the same moment.
        needsMore =
            ring_.count() / 2 < std::min(ring_.lastRequestFrames() + headroomFrames, maximumRingFrames);
    }
    // Signalled after the lock is released, so the worker is not woken only to wait for it.
    if (needsMore && worker_.holdsThread()) {
        signalWorker();
    }
    return copied;
}

std::vector<float> SoundPlayoutQueue::pull(int frameCount, std::uint64_t nowMicros,
                                           std::uint64_t outputDelayMicros) {
    const auto frames = static_cast<std::size_t>(std::max(frameCount, 0));
    fill(frames, nowMicros);
    // Zero-filled first, because read may copy less than asked.
    std::vector<float> out(frames * 2, 0.0f);
    read(out, nowMicros, outputDelayMicros);
    return out;
}

std::optional<std::int64_t> SoundPlayoutQueue::soundAge(std::uint64_t nowMicros) const {
    std::lock_guard speaker(speakerLock_);
    // An age goes stale when reads stop, so it is reported only for a limited time after it was
    // measured.
    if (age_ && nowMicros >= age_->second && nowMicros - age_->second < ageFreshMicros) {
        return age_->first;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> SoundPlayoutQueue::microsSinceLastPacket(std::uint64_t nowMicros) const {
    std::lock_guard jitter(jitterLock_);
    if (!lastPushAtMicros_) {
        return std::nullopt;
    }
    // A now earlier than the last arrival gives 0 instead of wrapping.
    return nowMicros > *lastPushAtMicros_ ? nowMicros - *lastPushAtMicros_ : 0;
}

void SoundPlayoutQueue::reset() {
    // Holding jitterLock_ to the end keeps a fill from writing old samples into the cleared ring.
    // Dropping the decoder starts the next stream without the old one's state.
    std::lock_guard jitter(jitterLock_);
    buffer_.reset();
    decode_.reset();
    lastPushAtMicros_.reset();
    std::lock_guard speaker(speakerLock_);
    ring_.clear();
    age_.reset();
}

SoundPlayoutStats SoundPlayoutQueue::stats() const {
    std::lock_guard jitter(jitterLock_);
    return buffer_.stats();
}

bool SoundPlayoutQueue::isPlaying() const {
    std::lock_guard jitter(jitterLock_);
    return buffer_.isPlaying();
}

int SoundPlayoutQueue::targetDepth() const {
    std::lock_guard jitter(jitterLock_);
    return buffer_.targetDepth();
}

int SoundPlayoutQueue::framesHeld() const {
    // With both locks held, no fill is halfway, so frames moving from buffer to ring are neither
    // missed nor counted twice.
    std::lock_guard jitter(jitterLock_);
    std::lock_guard speaker(speakerLock_);
    return buffer_.framesHeld() + static_cast<int>(ring_.count() / 2);
}

}  // namespace velmor::video::sound
