// Arbitrary bytes as the rendezvous service's answer to a typed-pairing registration: never a crash, and
// never both a reply and a failure.
#include <cstdlib>
#include <span>

#include "kit/transport/pairing/pairing_registration.hpp"

using namespace velmor::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto reply = PairingRegistration::parseReply(bytes);
    const auto failure = PairingRegistration::parseFailure(bytes);
    if (reply && failure) std::abort();
    if (reply && reply->handle.size() != PairingRegistration::handleLength) std::abort();
    return 0;
}
