/*
 * Admits encoded frames, cuts them into fragments and gives them back as one sealed, paced
 * datagram per poll(). enqueue() stores the bytes in the retransmit buffer and queues only frame
 * numbers and indices, so fresh sends and NACK repairs read the same store. Statistics reports
 * steer the rate controller, whose target sets both the pacer and the encoder's bitrate. Callers
 * pass times from one monotonic clock and poll until no datagram comes back. Closing is final.
 */
#include "kit/video/video_sender_core.hpp"

#include <algorithm>
#include <cmath>

namespace velmor::video {

namespace {

// Packet header and sealing around every fragment.
constexpr int datagramOverhead = 34;

// Bytes left for a fragment: the default 1200 gives 1200 - 34 = 1166. It runs in the constructor's
// initialiser list, so a length that is too small prevents construction.
int fragmentBudget(const VideoSenderConfiguration& c) {
    const int budget = c.maxDatagramLength - datagramOverhead;
    if (budget < FramePacketizer::minimumDatagramSize) {
        throw VideoPacketizationError::datagramSizeTooSmall(budget, FramePacketizer::minimumDatagramSize);
    }
    return budget;
}

constexpr int startFrameRate = 60;

// A target of 4,000,000 at factor 2.5 paces at 10,000,000, and a factor below 1 counts as 1. The
// upper limit is applied before the cast, because converting a double beyond the int64 range is
// undefined; the lower limit keeps the rate above zero.
std::int64_t pacedRate(const VideoSenderConfiguration& c, std::int64_t target) {
    const double rate = static_cast<double>(target) * std::max(1.0, c.pacingFactor);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(rate, 9.0e18)));
}

// Two intervals at 60 frames per second give about 33 ms, which beats the 10 ms default; at 240
// they give about 8 ms, so 10 ms stands.
Duration pacedBurst(const VideoSenderConfiguration& c, int framesPerSecond) {
    if (c.burstFrameIntervals < 1) return c.pacerBurst;
    const Duration intervals = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) *
                               c.burstFrameIntervals / std::max(1, framesPerSecond);
    return std::max(c.pacerBurst, intervals);
}

double unit(double v) {
    // NaN needs its own test, since std::clamp would pass it through.
    return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
}

}  // namespace

VideoSenderCore::VideoSenderCore(const protocol::VideoFlowKey& key, std::uint32_t flowID,
                                 VideoSenderConfiguration configuration, Instant now)
    : VideoSenderCore(protocol::VideoDatagramSealer(key, flowID, protocol::VideoFlowDirection::hostToClient),
                      std::move(configuration), now) {}

// The initialisers depend on the declaration order: configuration_ comes first because the others
// read it, and controller_ precedes pacer_, which needs its target. frameRate_ is built after the
// pacer, so the first burst uses startFrameRate.
VideoSenderCore::VideoSenderCore(protocol::VideoDatagramSealer sealer, VideoSenderConfiguration configuration,
                                 Instant now)
    : configuration_(std::move(configuration)),
      packetizer_(fragmentBudget(configuration_)),
      sealer_(std::move(sealer)),
      policy_(configuration_.sendQueue),
      controller_(configuration_.rate),
      pacer_(pacedRate(configuration_, controller_.targetBitrate()), pacedBurst(configuration_, startFrameRate),
             std::max(1, 2 * configuration_.maxDatagramLength), now, configuration_.maximumBurstBytes),
      buffer_(configuration_.retransmit),
      frameRate_(configuration_.frameRate, startFrameRate),
      epoch_(now) {}

void VideoSenderCore::pace(Instant now) {
    pacer_.setRate(pacedRate(configuration_, controller_.targetBitrate()), now);
    pacer_.setBurst(pacedBurst(configuration_, frameRate_.framesPerSecond()), now);
}

std::int64_t VideoSenderCore::encoderBitrate() const {
    // Repairs get a share that grows with loss: at 2% loss it is 0.05 + 0.04 = 0.09, and from
    // 12.5% on it stays at 0.3 with the defaults.
    const double share = std::min(configuration_.minimumRepairShare + 2.0 * controller_.smoothedLoss(),
                                  configuration_.maximumRepairShare);
    const std::int64_t target = controller_.targetBitrate();
    // Sound can take at most half of the target: 80,000 reserved from 100,000 still leaves video
    // 50,000.
    const std::int64_t budget = std::max(target / 2, target - std::max<std::int64_t>(0, soundBitrate_));
    // Takes out the per-datagram overhead. With 1166 of 1200 bytes, a budget of 10,000,000 and a
    // share of 0.09, the encoder gets 8,842,166.
    const double fragmentShare = static_cast<double>(packetizer_.maxDatagramSize()) /
                                 static_cast<double>(configuration_.maxDatagramLength);
    return static_cast<std::int64_t>((1.0 - share) * static_cast<double>(budget) * fragmentShare);
}

bool VideoSenderCore::needsKeyframe() const {
    // A keyframe on its way already meets the need; asking again would cost a second large frame.
    if (policy_.isKeyframeInFlight()) return false;
    return policy_.needsKeyframe() || keyframeRequested_;
}

void VideoSenderCore::setPicture(int width, int height, int maximumFramesPerSecond, Instant now) {
    // A side below 1 means no picture and gives 0 pixels. Both sides are widened first, so the
    // product cannot overflow int.
    const std::int64_t pixels =
        (width < 1 || height < 1) ? 0 : static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height);
    controller_.setPicture(pixels);
    frameRate_.setPicture(pixels, std::max(1, maximumFramesPerSecond));
    pace(now);
}

int VideoSenderCore::framesPerSecond(std::optional<double> motion, Instant now) {
    // Without a new value the last motion stays in use; it starts at 1.0.
    if (motion) motion_ = *motion;
    const FrameRateConditions conditions(unit(controller_.smoothedLoss()), roundTrip_,
                                         std::max<std::int64_t>(0, encoderBitrate()), unit(motion_));
    const int rate = frameRate_.evaluate(conditions, now);
    pace(now);
    return rate;
}

bool VideoSenderCore::enqueue(const EncodedFrame& frame, Instant now) {
    if (isClosed_) return false;
    // Counted before the policy is asked, because this throws for a frame that cannot be cut and
    // the policy must not have recorded it by then.
    const int count = FramePacketizer::fragmentCount(static_cast<std::int64_t>(frame.payload.size()),
                                                     packetizer_.maxDatagramSize());
    const auto decision = policy_.enqueue(frame.frameNumber, frame.isKeyframe, now);
    // Applied even if the new frame is refused. The queue keeps the cancelled indices, and poll()
    // drops them when it finds no bytes.
    for (std::uint32_t cancelled : decision.cancel) buffer_.remove(cancelled);
    if (!decision.shouldSend) {
        ++stats_.framesRefused;
        return false;
    }
    auto fragments = packetizer_.fragments(frame);
    // A keyframe does not depend on earlier frames, so their stored and queued fragments are
    // dropped. This must come before store() and appendFresh(), or it would wipe the keyframe
    // itself.
    if (frame.isKeyframe) {
        keyframeRequested_ = false;
        hasIgnoredRequestForKeyframe_ = false;
        buffer_.removeAll();
        queue_.removeAll();
    }
    buffer_.store(frame.frameNumber, std::move(fragments), frame.isKeyframe, now);
    queue_.appendFresh(frame.frameNumber, count, frame.isKeyframe);
    ++stats_.framesAccepted;
    return true;
}

void VideoSenderCore::handle(const protocol::VideoNack& nack, Instant) {
    if (isClosed_ || nack.flowID != sealer_.flowID()) return;
    ++stats_.nacksReceived;
    std::vector<RetransmitBuffer::Range> ranges;
    ranges.reserve(nack.ranges.size());
    for (const auto& r : nack.ranges) ranges.push_back({r.first, r.count});
    const auto indices = buffer_.claimForRetransmission(nack.frameNumber, ranges);
    const auto isKeyframe = buffer_.isKeyframe(nack.frameNumber);
    // The buffer may grant no index, or no longer know the frame; either way there is nothing to
    // repair.
    if (indices.empty() || !isKeyframe) return;
    queue_.appendRetransmissions(nack.frameNumber, indices, *isKeyframe);
    // On a long path a lost repair costs another slow round trip, so the batch is queued twice.
    // Until the first report roundTrip_ is zero, which with the default threshold means single
    // repairs.
    if (roundTrip_ >= configuration_.duplicateRepairsFromRoundTrip) {
        queue_.appendRetransmissions(nack.frameNumber, indices, *isKeyframe);
    }
}

void VideoSenderCore::handle(const protocol::StatsReport& report, Instant now) {
    if (isClosed_) return;
    ++stats_.reportsReceived;
    roundTrip_ = std::chrono::microseconds(report.roundTripMicros);
    controller_.update(ReceiverFeedback::fromReport(report.lossBasisPoints, report.delayTrendMicrosPerSecond,
                                                    report.arrivalKilobitsPerSecond),
                       now);
    pace(now);
}

void VideoSenderCore::keyframeWasRequested(std::optional<Instant> now) {
    if (policy_.isKeyframeInFlight()) return;
    // One early request per keyframe is ignored, as it may have left before the keyframe arrived.
    // With an 80 ms round trip the window is 130 ms: a request after 100 ms is ignored, a second
    // after 110 ms counts. A 900 ms round trip is capped, giving 550 ms.
    if (now && keyframeSentAt_ && !hasIgnoredRequestForKeyframe_) {
        const Duration window = std::min(roundTrip_, configuration_.longestKeyframeRequestWait) +
                                configuration_.keyframeRequestMargin;
        if (*now - *keyframeSentAt_ < window) {
            hasIgnoredRequestForKeyframe_ = true;
            ++stats_.keyframeRequestsIgnored;
            return;
        }
    }
    keyframeRequested_ = true;
}

void VideoSenderCore::close() {
    isClosed_ = true;
    buffer_.removeAll();
    queue_.removeAll();
}

void VideoSenderCore::closeAfterSealingFailure() {
    close();
}

VideoSenderPoll VideoSenderCore::poll(Instant now) {
    if (isClosed_) return VideoSenderPoll::closed();
    controller_.tick(now);
    // tick() can move the target as time passes, so the pacer is refreshed before it is asked for
    // a delay.
    pace(now);
    buffer_.evict(now);

    std::optional<FragmentQueues::Item> item;
    std::optional<std::span<const std::uint8_t>> bytes;
    for (;;) {
        item = queue_.first();
        if (!item) return VideoSenderPoll::idle();
        bytes = buffer_.fragment(item->frameNumber, item->index);
        if (bytes) break;
        queue_.removeFirst();  // its frame was cancelled or evicted
    }
    const auto cost = static_cast<std::int64_t>(bytes->size()) + datagramOverhead;
    const auto wait = pacer_.delay(cost, now);
    // The item stays at the head of the queue, so the poll after the wait looks it up again.
    if (wait > Duration::zero()) return VideoSenderPoll::waitFor(wait);
    queue_.removeFirst();

    protocol::VideoPacketHeader header;
    header.isKeyframe = item->isKeyframe;
    header.isRetransmission = item->isRetransmission;
    // The cast keeps the low 32 bits, so the send time wraps about every 71.6 minutes.
    header.sendTimeMicros = static_cast<std::uint32_t>(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - epoch_).count()));
    const auto headerBytes = header.encoded();
    // The plaintext is laid out where the sealer wants it inside the datagram and sealed in place.
    using Wire = protocol::VideoFlowWire;
    const std::size_t plaintextLength = headerBytes.size() + bytes->size();
    std::vector<std::uint8_t> datagram(plaintextLength + Wire::overhead);
    const auto plaintext = std::span<std::uint8_t>(datagram).subspan(Wire::headerLength, plaintextLength);
    std::copy(bytes->begin(), bytes->end(),
              std::copy(headerBytes.begin(), headerBytes.end(), plaintext.begin()));
    try {
        // Input and output overlap in one buffer; the returned length trims it to the sealed size.
        datagram.resize(sealer_.seal(plaintext, datagram));
    } catch (const protocol::VideoDatagramSealError&) {
        closeAfterSealingFailure();
        return VideoSenderPoll::closed();
    }
    pacer_.consume(static_cast<std::int64_t>(datagram.size()), now);
    sent(*item, datagram.size(), now);
    return VideoSenderPoll::send(std::move(datagram));
}

void VideoSenderCore::sent(const FragmentQueues::Item& item, std::size_t sealedLength, Instant now) {
    controller_.sendingStarted(now);
    ++stats_.datagramsSent;
    stats_.bytesSent += static_cast<std::int64_t>(sealedLength);
    // Moves with each keyframe datagram, repairs included, so the request window counts from the
    // latest one.
    if (item.isKeyframe) keyframeSentAt_ = now;
    if (item.isRetransmission) {
        ++stats_.retransmissionsSent;
        // Repairs are booked apart from first sends and do not report a frame as finished to the
        // policy.
        buffer_.retransmitted(item.frameNumber, item.index);
    } else if (buffer_.freshSent(item.frameNumber, item.index)) {
        policy_.finished(item.frameNumber);
    }
}

}  // namespace velmor::video
