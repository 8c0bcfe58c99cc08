// Knock seal and open rates beside raw ChaCha20-Poly1305 over the same 528-byte body and 56-byte header,
// so the cost of the envelope around the cipher is visible.
#include <benchmark/benchmark.h>

#include <vector>

#include "kit/protocol/knock_envelope.hpp"
#include "kit/protocol/reach_crypto.hpp"

using namespace velmor::protocol;

namespace {

// Times the sealing and opening of a knock, with the bare cipher run on the same key, nonce and
// plaintext for comparison. Each benchmark builds its own Setup before the timed loop, so
// preparing keys and encoding the plaintext cost nothing in the results. The opening benchmarks
// seal one datagram ahead and feed that same datagram to every pass.
struct Setup {
    std::vector<std::uint8_t> knockKey = std::vector<std::uint8_t>(32, 0x11);
    std::vector<std::uint8_t> routeKey = std::vector<std::uint8_t>(32, 0x22);
    KnockEnvelope::Tag tag{};
    // Held constant across iterations, so each pass of a sealing benchmark works on identical
    // input.
    KnockEnvelope::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    KnockPlaintext::Bytes plaintext = [] {
        KnockPlaintext p;
        p.routerKind = RouterKind::endpointIndependent;
        // The result of normalizing is dereferenced unchecked, so the address bytes and port must
        // be ones it accepts.
        p.candidates = {{KnockCandidate::Kind::quic,
                         *ReachEndpoint::normalizing(std::vector<std::uint8_t>{203, 0, 113, 7}, 50000)},
                        {KnockCandidate::Kind::video,
                         *ReachEndpoint::normalizing(std::vector<std::uint8_t>{203, 0, 113, 7}, 50001)}};
        return p.encoded();
    }();
    // Read only by the raw cipher benchmarks. The envelope's own constant sets its size, so it
    // follows if that length changes.
    std::vector<std::uint8_t> aad = std::vector<std::uint8_t>(KnockEnvelope::aadLength, 0x33);
};

void KnockSeal(benchmark::State& state) {
    const Setup s;
    for (auto _ : state) {
        auto datagram = KnockEnvelope::seal("VKN1", s.tag, s.routeKey, s.knockKey, 1, s.nonce, s.plaintext);
        benchmark::DoNotOptimize(datagram);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(KnockEnvelope::length));
}

// What the knock gate does with a knock it accepts: parse, route tag, open, decode.
void KnockOpen(benchmark::State& state) {
    const Setup s;
    const auto datagram = *KnockEnvelope::seal("VKN1", s.tag, s.routeKey, s.knockKey, 1, s.nonce, s.plaintext);
    for (auto _ : state) {
        // Parsing stays inside the timed loop because the later steps work on its result. The
        // route tag is checked with routeKey alone; knockKey comes into play only at open.
        const auto envelope = KnockEnvelope::parse(datagram);
        if (!envelope || !envelope->routeTagIsValid(s.routeKey)) state.SkipWithError("route tag");
        const auto opened = envelope->open(s.knockKey);
        if (!opened) state.SkipWithError("open");
        auto plaintext = KnockPlaintext::decode(*opened);
        benchmark::DoNotOptimize(plaintext);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(KnockEnvelope::length));
}

// A forged knock: the route tag check alone turns it away.
void KnockRejectForgedRouteTag(benchmark::State& state) {
    const Setup s;
    auto datagram = *KnockEnvelope::seal("VKN1", s.tag, s.routeKey, s.knockKey, 1, s.nonce, s.plaintext);
    // Flips one bit after sealing, which leaves the length unchanged. It must stay outside the
    // loop: a second flip would restore the original byte.
    datagram[45] ^= 1;
    for (auto _ : state) {
        const auto envelope = KnockEnvelope::parse(datagram);
        benchmark::DoNotOptimize(envelope->routeTagIsValid(s.routeKey));
    }
    state.SetItemsProcessed(state.iterations());
}

void RawChaChaPolySeal(benchmark::State& state) {
    const Setup s;
    for (auto _ : state) {
        auto sealed = ReachCrypto::seal(s.knockKey, s.nonce, s.plaintext, s.aad);
        benchmark::DoNotOptimize(sealed);
    }
    state.SetItemsProcessed(state.iterations());
    // Counts plaintext bytes, while KnockSeal counts the whole envelope, so items per second is
    // the fairer comparison between the two.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(KnockPlaintext::length));
}

void RawChaChaPolyOpen(benchmark::State& state) {
    const Setup s;
    // Poly1305 authenticates the associated data along with the ciphertext, so open below must get
    // the same key, nonce and aad as this call or it fails.
    const auto sealed = *ReachCrypto::seal(s.knockKey, s.nonce, s.plaintext, s.aad);
    for (auto _ : state) {
        auto opened = ReachCrypto::open(s.knockKey, s.nonce, sealed, s.aad);
        benchmark::DoNotOptimize(opened);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(KnockPlaintext::length));
}

}  // namespace

BENCHMARK(KnockSeal);
BENCHMARK(KnockOpen);
BENCHMARK(KnockRejectForgedRouteTag);
BENCHMARK(RawChaChaPolySeal);
BENCHMARK(RawChaChaPolyOpen);
