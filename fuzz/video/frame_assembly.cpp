// Arbitrary fragments straight into the frame assembler and the repair tracker, with polls and
// discards: no crash, and the default bounds (16 incomplete frames, 32 MiB, 64 tracked frames) hold.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/video/repair_tracker.hpp"

namespace {
void check(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

// The input is read as a run of records: one op byte, a two-byte big-endian length and a body. The
// bytes 00 00 08 and eight more give op 0 with an eight-byte body, which reaches both tracker and
// assembler.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor::video;
    FrameAssembler assembler(FrameAssemblerLimits(16, 33'554'432));
    RepairTracker tracker;
    Instant now{std::chrono::seconds(1)};
    std::span<const std::uint8_t> input(data, size);
    while (input.size() >= 3) {
        const std::uint8_t op = input[0];
        // Clamping to the bytes left keeps both subspan calls in range, so a cut-off last record
        // still runs with a shorter body.
        const std::size_t length = std::min<std::size_t>(((input[1] << 8) | input[2]), input.size() - 3);
        const auto body = input.subspan(3, length);
        input = input.subspan(3 + length);
        if (op < 200) {
            if (body.size() >= 8) {
                // The first byte is widened before its shift, since a value of 0x80 or more would
                // not fit a signed int.
                const std::uint32_t frame = (std::uint32_t{body[0]} << 24) | (body[1] << 16) | (body[2] << 8) | body[3];
                tracker.noteFragment(frame, op & 1, now);
            }
            const auto outcome = assembler.acceptFragment(body);
            check(outcome.evictedFrameNumbers.empty() || outcome.result.kind == AssemblyResult::Kind::incomplete);
        } else if (op < 240) {
            // Op 200 adds 1 ms and op 239 adds 40 ms, so time moves forward before each poll.
            now += std::chrono::milliseconds(op - 199);
            std::optional<std::uint32_t> next;
            if (body.size() >= 4) {
                next = (std::uint32_t{body[0]} << 24) | (body[1] << 16) | (body[2] << 8) | body[3];
            }
            for (const auto& action : tracker.poll(assembler, next, now)) {
                check(action.ranges.size() <= RepairTracker::maxRangesPerNack);
            }
        } else if (body.size() >= 4) {
            assembler.discardFrames((std::uint32_t{body[0]} << 24) | (body[1] << 16) | (body[2] << 8) | body[3]);
        }
        // The bounds are checked after each record, so a breach stops at the record that caused
        // it.
        check(assembler.incompleteFrameCount() <= 16);
        check(assembler.bufferedByteCount() <= 33'554'432);
        check(tracker.trackedFrameCount() <= 64);
    }
    return 0;
}
