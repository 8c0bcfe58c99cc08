// P-256 signing and verification rates: the cost of a pairing or authentication transcript signature and
// of a reachable-Mac record check.
#include <benchmark/benchmark.h>

#include <vector>

#include "kit/protocol/p256.hpp"

using namespace velmor::protocol;

namespace {

const std::vector<std::uint8_t> message(200, 0x5C);

void P256Sign(benchmark::State& state) {
    const auto key = P256SigningKey::generate();
    for (auto _ : state) benchmark::DoNotOptimize(key.sign(message));
    state.SetItemsProcessed(state.iterations());
}

// Parsing the public key each time, as a one-off check does.
void P256VerifyFromX963(benchmark::State& state) {
    const auto key = P256SigningKey::generate();
    const auto signature = key.sign(message);
    const auto pub = key.publicKeyX963();
    for (auto _ : state) benchmark::DoNotOptimize(p256IsValidSignature(signature, message, pub));
    state.SetItemsProcessed(state.iterations());
}

void P256VerifyParsedKey(benchmark::State& state) {
    const auto key = P256SigningKey::generate();
    const auto signature = key.sign(message);
    const auto& pub = key.publicKey();
    for (auto _ : state) benchmark::DoNotOptimize(pub.isValidSignature(signature, message));
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(P256Sign);
BENCHMARK(P256VerifyFromX963);
BENCHMARK(P256VerifyParsedKey);
