#pragma once
// Shared fixtures for the trust tests: a paired device made from one byte.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/transport/core/identity.hpp"
#include "kit/transport/trust/paired_device.hpp"

namespace velmor::transport::testing {

// A paired device whose key is 32 bytes of `n`, paired `n` seconds after a fixed moment.
inline PairedDevice device(std::uint8_t n, std::string name) {
    const ClientIdentity identity = ClientIdentity::fromRawRepresentation(std::vector<std::uint8_t>(32, n));
    return {identity.deviceID(), std::move(name), identity.publicKey(),
            std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + n))};
}

}  // namespace velmor::transport::testing
