#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "kit/video/delivery_policy.hpp"
#include "kit/video/frame_assembler.hpp"

namespace velmor::video {

// A frame assembler wired to a delivery policy: completed frames go to the policy, frames pushed out of
// the assembler count as lost, and frames the policy has passed stop being assembled.
class VideoReceiver {
  public:
    VideoReceiver(FrameAssemblerLimits assemblerLimits, DeliveryConfiguration delivery);

    const FrameAssembler& assembler() const { return assembler_; }
    const DeliveryPolicy& policy() const { return policy_; }
    const DeliveryStats& stats() const { return policy_.stats(); }
    const AssemblerStats& assemblerStats() const { return assembler_.stats(); }

    // The fragment header and slice of one datagram.
    std::vector<DeliveryAction> receiveDatagram(std::span<const std::uint8_t> fragment, Instant now);
    std::vector<DeliveryAction> frameLost(std::uint32_t frameNumber, Instant now);
    void setMaxLateness(Duration lateness) { policy_.setMaxLateness(lateness); }
    std::vector<DeliveryAction> tick(Instant now);

  private:
    void discardPassed();

    FrameAssembler assembler_;
    DeliveryPolicy policy_;
};

}  // namespace velmor::video
