// The host's per-datagram cost on the video flow: judging a peer's hello, refusing a forged datagram,
// and routing one outgoing datagram.
#include <benchmark/benchmark.h>

#include <vector>

#include "kit/protocol/video_packet_header.hpp"
#include "kit/transport/videoflow/video_flow_host_core.hpp"

using namespace velmor;
using transport::IPAddress;
using transport::videoflow::FlowClock;
using transport::videoflow::VideoFlowHostCore;
using transport::videoflow::VideoFlowHostLimits;

namespace {
// The core and the device sealers share this key and flowID; with either one different, the hellos
// would not open.
const auto key = *protocol::VideoFlowKey::fromBytes(std::vector<std::uint8_t>(32, 0x21));
constexpr std::uint32_t flowID = 5;
const IPAddress peer = IPAddress::v4(0xC0A80102);

// Brings a core to the state the benchmarks start from: the peer is accepted under number 1, then
// a genuine hello from it is handled. The sealer comes by reference so that later datagrams
// continue its sequence after this hello.
VideoFlowHostCore adoptedCore(protocol::VideoDatagramSealer& device, FlowClock::time_point now) {
    VideoFlowHostCore core(VideoFlowHostLimits{}, key, flowID);
    core.accept(1, peer, now);
    core.handle(1, peer, device.seal(protocol::VideoPathValidation::helloPlaintext), peer, now);
    return core;
}

void peerHello(benchmark::State& state) {
    protocol::VideoDatagramSealer device(key, flowID, protocol::VideoFlowDirection::clientToHost);
    const auto now = FlowClock::now();
    auto core = adoptedCore(device, now);
    std::vector<std::vector<std::uint8_t>> hellos;
    // Sealed ahead of the loop, so the timing holds only the core's handling. Each is a separate
    // seal, not a copy of one datagram.
    for (int i = 0; i < 100000; ++i) hellos.push_back(device.seal(protocol::VideoPathValidation::helloPlaintext));
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == hellos.size()) {
            state.PauseTiming();
            // Once all 100000 are used, new ones are sealed in place by the same device. Going
            // round the old ones again would measure repeated datagrams instead.
            for (auto& h : hellos) h = device.seal(protocol::VideoPathValidation::helloPlaintext);
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(core.handle(1, peer, hellos[next++], peer, now));
    }
}
BENCHMARK(peerHello);

void forgedDatagram(benchmark::State& state) {
    protocol::VideoDatagramSealer device(key, flowID, protocol::VideoFlowDirection::clientToHost);
    const auto now = FlowClock::now();
    auto core = adoptedCore(device, now);
    auto forged = device.seal(protocol::VideoPathValidation::helloPlaintext);
    // One flipped bit is enough to break the seal. The datagram is otherwise a proper hello, so
    // the cost measured is that of finding the forgery.
    forged.back() ^= 1;
    for (auto _ : state) benchmark::DoNotOptimize(core.handle(1, peer, forged, peer, now));
}
BENCHMARK(forgedDatagram);

void routeToPeer(benchmark::State& state) {
    protocol::VideoDatagramSealer device(key, flowID, protocol::VideoFlowDirection::clientToHost);
    const auto now = FlowClock::now();
    auto core = adoptedCore(device, now);
    // `now` stays at the moment of the hello, so the peer's path does not age however long the
    // loop runs.
    for (auto _ : state) benchmark::DoNotOptimize(core.route(now));
}
BENCHMARK(routeToPeer);
}  // namespace
