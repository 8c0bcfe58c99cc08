/*
 * Passes fragments to the assembler and what it completes or evicts to the policy, then, after
 * every datagram, reported loss or tick, tells the assembler how far the policy has got.
 */
#include "kit/video/video_receiver.hpp"

namespace velmor::video {

VideoReceiver::VideoReceiver(FrameAssemblerLimits assemblerLimits, DeliveryConfiguration delivery)
    : assembler_(assemblerLimits), policy_(delivery) {}

std::vector<DeliveryAction> VideoReceiver::receiveDatagram(std::span<const std::uint8_t> fragment,
                                                           Instant now) {
    AssemblyOutcome outcome = assembler_.acceptFragment(fragment);
    std::vector<DeliveryAction> actions;
    // Evictions are reported before the completed frame is offered, so the policy already knows of
    // those losses when it judges that frame. All of them are noted first, and a single advance
    // then acts on the whole batch.
    if (!outcome.evictedFrameNumbers.empty()) {
        for (const std::uint32_t number : outcome.evictedFrameNumbers) {
            policy_.noteLost(policy_.unwrapper_.unwrap(number));
        }
        policy_.advance(now, actions);
    }
    if (outcome.result.kind == AssemblyResult::Kind::frame) {
        auto offered = policy_.offer(std::move(*outcome.result.frame), now);
        actions.insert(actions.end(), std::make_move_iterator(offered.begin()),
                       std::make_move_iterator(offered.end()));
    }
    discardPassed();
    return actions;
}

std::vector<DeliveryAction> VideoReceiver::frameLost(std::uint32_t frameNumber, Instant now) {
    auto actions = policy_.frameLost(frameNumber, now);
    discardPassed();
    return actions;
}

std::vector<DeliveryAction> VideoReceiver::tick(Instant now) {
    auto actions = policy_.tick(now);
    discardPassed();
    return actions;
}

void VideoReceiver::discardPassed() {
    // While the policy has no next frame number, nothing is discarded.
    if (const auto next = policy_.nextFrameNumber()) {
        assembler_.discardFrames(*next);
    }
}

}  // namespace velmor::video
