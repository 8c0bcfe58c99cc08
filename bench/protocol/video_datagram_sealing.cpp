// Sealing and opening full 1,172-byte video-flow plaintexts, beside raw OpenSSL ChaCha20-Poly1305 over the
// same buffers with a reused context: the difference is what the flow's framing, counters and replay
// window cost.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "kit/protocol/video_datagram_sealer.hpp"

using namespace velmor::protocol;

namespace {

// Seals and opens plaintexts of the largest size the flow allows, once through the flow's sealer
// and opener and once through bare OpenSSL calls. In the combined benchmarks each datagram is
// opened right after it is sealed, so both sides advance together. The seal-only variants let the
// two halves be told apart. Throughput counts the plaintext once per iteration, even where it is
// both sealed and opened.
constexpr std::size_t plaintextLength = VideoFlowWire::maxPlaintextLength;
// OpenSSL receives only a pointer and reads 32 bytes from it, the ChaCha20 key size, so this must
// not get shorter.
const std::vector<std::uint8_t> flowKey(32, 0x42);

// Keeps one context for each direction, because a context is set up either to encrypt or to
// decrypt. Both live as long as the object, so no allocation of contexts falls inside a timed
// loop.
struct RawAead {
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    RawAead() {
        // Sets cipher and key but no nonce. The later init calls pass null for cipher and key,
        // which keeps these and changes only the nonce.
        EVP_EncryptInit_ex(seal, EVP_chacha20_poly1305(), nullptr, flowKey.data(), nullptr);
        EVP_DecryptInit_ex(open, EVP_chacha20_poly1305(), nullptr, flowKey.data(), nullptr);
    }
    ~RawAead() {
        EVP_CIPHER_CTX_free(seal);
        EVP_CIPHER_CTX_free(open);
    }
    // Writes the ciphertext followed by its tag, so out needs plaintextLength + 16 bytes: for
    // 1,172 bytes of plaintext the tag fills offsets 1,172 to 1,187.
    void sealOne(const std::uint8_t* nonce, const std::uint8_t* aad, const std::uint8_t* in, std::uint8_t* out) {
        int n = 0;
        EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce);
        // A null output marks these bytes as associated data: authenticated but not encrypted.
        // They must go in before the plaintext.
        EVP_EncryptUpdate(seal, nullptr, &n, aad, 12);
        EVP_EncryptUpdate(seal, out, &n, in, static_cast<int>(plaintextLength));
        // Adds no ciphertext for this stream cipher, but it completes the tag, which can be
        // fetched only afterwards.
        EVP_EncryptFinal_ex(seal, out + n, &n);
        EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, out + plaintextLength);
    }
    bool openOne(const std::uint8_t* nonce, const std::uint8_t* aad, const std::uint8_t* in, std::uint8_t* out) {
        int n = 0;
        EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, nonce);
        // The expected tag must be in place before the final call compares it. The cast is there
        // because the control function takes a non-const pointer.
        EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(in + plaintextLength));
        EVP_DecryptUpdate(open, nullptr, &n, aad, 12);
        EVP_DecryptUpdate(open, out, &n, in, static_cast<int>(plaintextLength));
        // The tag is compared only here, after out has already been filled, so the plaintext
        // counts as genuine only when this returns true.
        return EVP_DecryptFinal_ex(open, out + n, &n) == 1;
    }
};

void RawChaChaPolySealOpen(benchmark::State& state) {
    RawAead aead;
    std::vector<std::uint8_t> plaintext(plaintextLength, 0x5a), sealed(plaintextLength + 16), opened(plaintextLength);
    std::uint8_t nonce[12] = {1};
    std::uint8_t aad[12] = {};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        // Incremented before use, so the first pass stores 1. The cast keeps the low byte, so pass
        // 255 stores 255 and pass 256 stores 0.
        nonce[11] = static_cast<std::uint8_t>(++counter);
        aad[11] = nonce[11];
        aead.sealOne(nonce, aad, plaintext.data(), sealed.data());
        if (!aead.openOne(nonce, aad, sealed.data(), opened.data())) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintextLength));
}
BENCHMARK(RawChaChaPolySealOpen);

void RawChaChaPolySeal(benchmark::State& state) {
    RawAead aead;
    std::vector<std::uint8_t> plaintext(plaintextLength, 0x5a), sealed(plaintextLength + 16);
    std::uint8_t nonce[12] = {1};
    // Stays zero throughout, unlike in the combined benchmark; the number of authenticated bytes
    // is the same.
    std::uint8_t aad[12] = {};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        nonce[11] = static_cast<std::uint8_t>(++counter);
        aead.sealOne(nonce, aad, plaintext.data(), sealed.data());
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintextLength));
}
BENCHMARK(RawChaChaPolySeal);

void VideoDatagramSealOpen(benchmark::State& state) {
    VideoDatagramSealer sealer(flowKey, 7, VideoFlowDirection::hostToClient);
    VideoDatagramOpener opener(flowKey, 7, VideoFlowDirection::hostToClient, 4096);
    std::vector<std::uint8_t> plaintext(plaintextLength, 0x5a), datagram(VideoFlowWire::maxDatagramLength),
        opened(plaintextLength);
    VideoDatagramOpener::Opened info;
    for (auto _ : state) {
        // The buffer has room for the largest datagram, so the returned length decides how much of
        // it goes to the opener.
        const auto length = sealer.seal(plaintext, datagram);
        // A true result here means failure, the reverse of openOne above.
        if (opener.openInto(std::span(datagram).first(length), opened, info)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintextLength));
}
BENCHMARK(VideoDatagramSealOpen);

void VideoDatagramSeal(benchmark::State& state) {
    VideoDatagramSealer sealer(flowKey, 7, VideoFlowDirection::hostToClient);
    std::vector<std::uint8_t> plaintext(plaintextLength, 0x5a), datagram(VideoFlowWire::maxDatagramLength);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sealer.seal(plaintext, datagram));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintextLength));
}
BENCHMARK(VideoDatagramSeal);

// The convenience forms that return fresh vectors, for callers choosing between them.
void VideoDatagramSealOpenAllocating(benchmark::State& state) {
    VideoDatagramSealer sealer(flowKey, 7, VideoFlowDirection::hostToClient);
    VideoDatagramOpener opener(flowKey, 7, VideoFlowDirection::hostToClient, 4096);
    std::vector<std::uint8_t> plaintext(plaintextLength, 0x5a);
    for (auto _ : state) {
        // Same work as VideoDatagramSealOpen but without caller-supplied buffers, so the gap
        // between the two shows the price of the returned vectors.
        auto opened = opener.open(sealer.seal(plaintext));
        benchmark::DoNotOptimize(opened.plaintext.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintextLength));
}
BENCHMARK(VideoDatagramSealOpenAllocating);

}  // namespace
