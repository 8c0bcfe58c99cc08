#pragma once
// One paired device as the trust store keeps it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/transport/core/identity.hpp"

namespace velmor::transport {

// One paired device. The pairing session upholds that `id` derives from `publicKey` (65-byte x9.63).
struct PairedDevice {
    DeviceID id;
    std::string name;
    std::vector<std::uint8_t> publicKey;
    std::chrono::system_clock::time_point pairedAt;

    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

}  // namespace velmor::transport
