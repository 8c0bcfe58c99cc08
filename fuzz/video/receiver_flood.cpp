// Floods the device end of a video flow with forged input: records of arbitrary plaintext, sealed with
// the flow's key so that they reach the header parsing, assembly and repair, interleaved with ticks,
// round-trip changes and unsealed junk. The assembler and the repair tracker must stay within bounds.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kit/video/video_receiver_core.hpp"

namespace {

using namespace velmor;

const protocol::VideoFlowKey& flowKey() {
    static const auto key = *protocol::VideoFlowKey::fromBytes(std::vector<std::uint8_t>(32, 0x5A));
    return key;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using std::chrono::milliseconds;
    video::VideoReceiverConfiguration configuration;
    // Small limits so that short inputs reach them.
    configuration.assemblerLimits = video::FrameAssemblerLimits(16, 64 * 1024);
    configuration.delivery.maxPendingBytes = 64 * 1024;
    const video::Instant start{std::chrono::seconds(1)};
    video::Instant now = start;
    video::VideoReceiverCore core(flowKey(), 9, configuration, true, now);
    protocol::VideoDatagramSealer video(flowKey().bytes(), 9, protocol::VideoFlowDirection::hostToClient);
    protocol::VideoDatagramSealer sound(flowKey().bytes(), 9, protocol::VideoFlowDirection::hostAudio);

    std::span<const std::uint8_t> input(data, size);
    while (input.size() >= 3) {
        const std::uint8_t op = input[0];
        const std::size_t length = std::min<std::size_t>(((input[1] << 8) | input[2]) % 1173, input.size() - 3);
        const auto body = input.subspan(3, length);
        input = input.subspan(3 + length);
        switch (op % 6) {
        case 0:
        case 1:
            core.receive(video.seal(body), now);
            break;
        case 2:
            core.receive(sound.seal(body), now);
            break;
        case 3:
            core.receive(body, now);
            break;
        case 4:
            now += milliseconds(1 + op / 6);
            core.tick(now);
            check(core.repair().trackedFrameCount() <= configuration.repair.maxTrackedFrames);
            break;
        case 5:
            core.setRoundTrip(milliseconds(op * 4));
            break;
        }
        const auto& assembler = core.receiver().assembler();
        check(assembler.incompleteFrameCount() <= configuration.assemblerLimits.maxIncompleteFrames);
        check(assembler.bufferedByteCount() <= configuration.assemblerLimits.maxBufferedBytes);
        check(assembler.bufferedByteCount() >= 0);
        check(core.repair().trackedFrameCount() <= configuration.repair.maxTrackedFrames);
        check(core.receiver().policy().pendingFrameCount() <= configuration.delivery.maxPendingFrames);
        check(core.receiver().policy().pendingByteCount() <= configuration.delivery.maxPendingBytes);
    }
    return 0;
}
