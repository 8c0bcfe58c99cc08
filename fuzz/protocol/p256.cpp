// Arbitrary bytes as a P-256 public key, a signature and a private key: never a crash, only nothing,
// false or P256Error.
#include <cstdlib>
#include <span>

#include "kit/protocol/p256.hpp"

using namespace velmor::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // The input is cut in order into a public key (65 bytes), a signature (64) and a message. A
    // 200-byte input leaves 71 bytes of message; a short one leaves the later parts empty.
    const auto keyPart = bytes.first(std::min<std::size_t>(size, 65));
    const auto rest = bytes.subspan(keyPart.size());
    const auto signature = rest.first(std::min<std::size_t>(rest.size(), 64));
    if (const auto key = P256PublicKey::fromX963(keyPart)) {
        (void)key->isValidSignature(signature, rest.subspan(signature.size()));
    }
    try {
        const auto key = P256SigningKey::fromX963(bytes.first(std::min<std::size_t>(size, 97)));
        if (key.x963Representation().size() != 97) std::abort();
    } catch (const P256Error&) {
    }
    try {
        // The raw key overlaps the public key part above, while rest begins at byte 65, so an
        // input of 65 bytes or fewer signs an empty message.
        const auto key = P256SigningKey::fromRaw(bytes.first(std::min<std::size_t>(size, 32)));
        const auto sig = key.sign(rest);
        if (!key.publicKey().isValidSignature(sig, rest)) std::abort();
    } catch (const P256Error&) {
    }
    return 0;
}
