// The front door's per-datagram decisions. A datagram on an open QUIC lane is measured beside one hash
// lookup of its source, the floor of any routing by source; knocks that fail on their clear tag or route
// tag are measured beside an accepted one, which alone is decrypted.
#include <benchmark/benchmark.h>

#include <unordered_map>

#include "kit/reach/front_router.hpp"
#include "kit/reach/knock_gate.hpp"
#include "tests/reach/reach_test_support.hpp"

using namespace velmor::reach;
using namespace velmor::reach::testing;

namespace {

const Bytes quicPacket(1200, 0x4C);

struct OpenLane {
    TestDevice phone{1};
    ReachEndpoint voru = globalV4(200, 443);
    ReachEndpoint source = globalV4(1, 40000);
    FrontRouter router{47999, MoveGate{cookieKey()}};

    OpenLane() {
        router.knocks().setDevices(keysOf({&phone}), at());
        router.setVoruEndpoints({voru});
        router.inbound(phone.knockFrom({quicAt(source)}), voru, at());
        router.inbound(quicPacket, source, at());
        router.bind(1, moveToken(0x21), phone.id);
        // A few other lanes and admissions, as on a host serving several devices.
        for (std::uint8_t i = 2; i < 8; ++i) {
            router.inbound(phone.knockFrom({quicAt(globalV4(i, 40000))}, noon), voru, at(noon, 1'000'000 + i * 2'000));
            router.inbound(quicPacket, globalV4(i, 40000), at(noon, 1'000'000 + i * 2'000));
        }
    }
};

void LaneDatagramThroughInbound(benchmark::State& state) {
    OpenLane lane;
    FrontActions actions;
    actions.reserve(4);
    const auto now = at(noon, 1'010'000);
    for (auto _ : state) {
        actions.clear();
        lane.router.inbound(quicPacket, lane.source, now, actions);
        benchmark::DoNotOptimize(actions.data());
    }
    if (actions.size() != 1 || !std::holds_alternative<ForwardAction>(actions[0])) state.SkipWithError("not forwarded");
}
BENCHMARK(LaneDatagramThroughInbound);

void OneHashLookupOfTheSource(benchmark::State& state) {
    std::unordered_map<ReachEndpoint, LaneNumber> bySource;
    for (std::uint8_t i = 1; i < 8; ++i) bySource.emplace(globalV4(i, 40000), i);
    const auto source = globalV4(1, 40000);
    for (auto _ : state) {
        auto found = bySource.find(source);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(OneHashLookupOfTheSource);

struct Gate {
    TestDevice phone{1};
    KnockGate gate;
    Gate() {
        std::map<velmor::transport::DeviceID, velmor::protocol::ReachKey> keys;
        keys.emplace(phone.id, phone.key);
        // Twenty paired devices: the route table holds sixty routes.
        std::vector<TestDevice> others;
        for (std::uint8_t i = 2; i < 21; ++i) {
            const TestDevice other(i);
            keys.emplace(other.id, other.key);
        }
        gate.setDevices(keys, at());
    }
};

void KnockWithUnknownTag(benchmark::State& state) {
    Gate g;
    TestDevice stranger{99};
    const auto knock = stranger.knock();
    for (auto _ : state) benchmark::DoNotOptimize(g.gate.check(knock, at()));
}
BENCHMARK(KnockWithUnknownTag);

void KnockWithWrongRouteTag(benchmark::State& state) {
    Gate g;
    TestDevice::Knock k;
    k.routeKey = Bytes(32, 0x11);
    const auto knock = g.phone.knock(k);
    for (auto _ : state) benchmark::DoNotOptimize(g.gate.check(knock, at()));
}
BENCHMARK(KnockWithWrongRouteTag);

void KnockAccepted(benchmark::State& state) {
    // Every knock fresh, two seconds apart, so neither the bucket nor the nonce memory refuses it.
    constexpr std::size_t count = 4096;
    TestDevice phone{1};
    std::vector<Bytes> knocks;
    for (std::size_t i = 0; i < count; ++i) knocks.push_back(phone.knockFrom({quicAt(globalV4(1))}, noon + i * 2'000));
    auto gate = std::make_unique<Gate>();
    std::size_t i = 0;
    for (auto _ : state) {
        if (i == count) {
            state.PauseTiming();
            gate = std::make_unique<Gate>();
            i = 0;
            state.ResumeTiming();
        }
        auto result = gate->gate.check(knocks[i], at(noon + i * 2'000, 1'000'000 + i * 2'000));
        if (!std::holds_alternative<KnockGate::Accepted>(result)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(result);
        ++i;
    }
}
BENCHMARK(KnockAccepted);

}  // namespace
