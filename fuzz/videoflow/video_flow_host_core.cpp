// Drives the host core with a script of new sources, random datagrams, genuine hellos and answers,
// replays and time steps. Forged or replayed datagrams must never move the replay window, and every
// source keeps exactly one role.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kit/protocol/video_packet_header.hpp"
#include "kit/transport/videoflow/video_flow_host_core.hpp"

using namespace velmor;
using transport::IPAddress;
using transport::videoflow::FlowClock;
using transport::videoflow::VideoFlowHostCore;
using transport::videoflow::VideoFlowHostLimits;

namespace {
// The host core, the sealer and the opener all use this one key, so what the script seals can
// authenticate at the core.
const protocol::VideoFlowKey& key() {
    static const auto k = *protocol::VideoFlowKey::fromBytes(std::vector<std::uint8_t>(32, 0x33));
    return k;
}
// Aborting ends the run in builds with NDEBUG too, where an assert would vanish.
void check(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t flowID = 77;
    VideoFlowHostCore core(VideoFlowHostLimits{}, key(), flowID);
    protocol::VideoDatagramSealer device(key(), flowID, protocol::VideoFlowDirection::clientToHost);
    // This opener plays the device's part: it reads the challenges that the core sends back, so
    // that the script can answer them.
    protocol::VideoDatagramOpener challenges(key(), flowID, protocol::VideoFlowDirection::hostPathChallenge, 4096);
    std::vector<std::vector<std::uint8_t>> delivered;
    std::vector<std::uint8_t> lastChallenge;
    auto now = FlowClock::time_point(std::chrono::seconds(1000));
    const IPAddress trusted = IPAddress::v4(0x0A000001);

    std::size_t i = 0;
    while (i + 2 <= size) {
        const std::uint8_t op = data[i] % 7;
        const VideoFlowHostCore::SourceID id = data[i + 1] % 16;
        const IPAddress address = IPAddress::v4(0x0A000000 + (data[i + 1] % 5));
        i += 2;
        // An id counts as known in any of the three roles, and only an unknown one is accepted
        // below, so a live source is not registered twice. After a forget the id can come back.
        const bool known = core.pending().contains(id) || (core.candidate() && core.candidate()->id == id) ||
                           (core.peer() && core.peer()->id == id);
        const auto highest = core.highestCounter();
        const auto rejected = core.stats().datagramsRejected;
        switch (op) {
            case 0:
                if (!known) core.accept(id, address, now);
                break;
            case 1: {
                const std::size_t length = i < size ? data[i] % 80 : 0;
                ++i;
                // If the op's two bytes were the last, the increment leaves i at size + 1. Without
                // the inner min the unsigned subtraction would wrap and the copy would run past
                // the input.
                const std::size_t take = std::min(length, size - std::min(i, size));
                std::vector<std::uint8_t> bytes(data + std::min(i, size), data + std::min(i, size) + take);
                i += take;
                core.handle(id, address, bytes, trusted, now);
                // Bytes from the input cannot carry the flow's tag, so nothing authentic arrived.
                check(core.highestCounter() == highest);
                check(core.stats().datagramsRejected == rejected + 1);
                break;
            }
            case 2: {
                auto hello = device.seal(protocol::VideoPathValidation::helloPlaintext);
                // Each sealed datagram is kept whatever the core made of it, as material for the
                // replays of op 4.
                delivered.push_back(hello);
                const auto outcome = core.handle(id, address, hello, trusted, now);
                if (outcome.reply) lastChallenge = *outcome.reply;
                break;
            }
            case 3:
                if (!lastChallenge.empty()) {
                    try {
                        // The answer has to carry the challenge's counter, which comes from
                        // opening it. The challenge is not cleared, so a later op may open it
                        // again; a rejection then just skips the answer. The answer may also leave
                        // from another source than the one challenged.
                        const auto opened = challenges.open(lastChallenge);
                        auto answer = device.seal(protocol::VideoPathValidation::responsePlaintext(opened.counter));
                        delivered.push_back(answer);
                        core.handle(id, address, answer, trusted, now);
                    } catch (const protocol::VideoDatagramRejection&) {
                    }
                }
                break;
            case 4:
                if (!delivered.empty()) {
                    // This is the byte that also chose the source. With three datagrams kept, byte
                    // 17 replays entry 2 from id 1.
                    core.handle(id, address, delivered[data[i - 1] % delivered.size()], trusted, now);
                    check(core.highestCounter() == highest);
                    check(core.stats().datagramsRejected == rejected + 1);
                }
                break;
            case 5:
                core.forget(id);
                break;
            case 6:
                // A step is between 0 and 10,200 ms, so time can stand still but not run back.
                now += std::chrono::milliseconds(data[i - 1]) * 40;
                break;
        }
        check(core.pending().size() == core.slots().slots().size());
        if (core.candidate()) check(!core.pending().contains(core.candidate()->id));
        if (core.peer()) check(!core.pending().contains(core.peer()->id));
        if (core.candidate() && core.peer()) check(core.candidate()->id != core.peer()->id);
        // Sixteen ids are in play, so a script can try to go past this bound.
        check(core.pending().size() <= 8);
    }
    return 0;
}
