// Arbitrary bytes as received flow datagrams: every one is rejected with a typed reason and leaves the
// opener as it was. The same bytes also drive a replay window against a plain model of it.
#include <cstdlib>
#include <set>
#include <span>

#include "kit/protocol/video_datagram_sealer.hpp"

using namespace velmor::protocol;

namespace {

void openArbitrary(std::span<const std::uint8_t> bytes) {
    static const std::uint8_t key[32] = {1, 2, 3};
    static VideoDatagramSealer sealer(key, 0x01020304, VideoFlowDirection::hostToClient);
    VideoDatagramOpener opener(key, 0x01020304, VideoFlowDirection::hostToClient, 64);
    // One genuine datagram first, so the replay checks have a window to work on.
    opener.open(sealer.seal(bytes.first(std::min<std::size_t>(bytes.size(), VideoFlowWire::maxPlaintextLength))));
    const auto before = opener.highestCounter();
    try {
        opener.open(bytes);
        std::abort();  // nothing forged opens
    } catch (const VideoDatagramRejection&) {
    }
    if (opener.highestCounter() != before) std::abort();
    (void)VideoFlowWire::isSound(bytes);
}

// Counters from the bytes, two at a time as signed steps around a moving base.
void replayModel(std::span<const std::uint8_t> bytes) {
    ReplayWindow window(bytes.empty() ? 64 : bytes[0] * 8);
    std::set<std::uint64_t> accepted;
    std::optional<std::uint64_t> highest;
    std::uint64_t base = 1'000'000;
    for (std::size_t i = 1; i + 1 < bytes.size(); i += 2) {
        const auto step = static_cast<std::int16_t>((bytes[i] << 8) | bytes[i + 1]);
        const std::uint64_t counter = base + static_cast<std::uint64_t>(static_cast<std::int64_t>(step) / 16);
        const bool inWindow = highest && counter <= *highest && *highest - counter < window.size();
        if (inWindow && window.contains(counter) != accepted.contains(counter)) std::abort();
        if (highest && counter <= *highest && (*highest - counter >= window.size() || accepted.contains(counter))) {
            continue;  // an opener would reject it
        }
        const bool newest = window.record(counter);
        if (newest != (!highest || counter > *highest)) std::abort();
        accepted.insert(counter);
        if (newest) highest = counter;
        if (window.highest() != highest) std::abort();
        base = counter;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    openArbitrary(bytes);
    replayModel(bytes);
    return 0;
}
