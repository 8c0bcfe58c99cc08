#pragma once
// What a pairing link or QR code carries: the one-time token, the host certificate to trust, the
// host's name, its addresses and port.

#include <cstdint>
#include <string>
#include <vector>

#include "kit/transport/core/identity.hpp"
#include "kit/transport/core/ip_address.hpp"

namespace velmor::transport {

struct PairingPayload {
    std::vector<std::uint8_t> token;  // 16 bytes
    CertificateFingerprint hostFingerprint;
    std::string hostName;
    std::vector<IPAddress> addresses;
    std::uint16_t port = 0;

    // The addresses the policy allows, in payload order; possibly none.
    std::vector<IPAddress> allowedAddresses(const AddressPolicy& policy = {}) const {
        std::vector<IPAddress> out;
        for (const auto& a : addresses) {
            if (policy.allows(a)) out.push_back(a);
        }
        return out;
    }

    friend bool operator==(const PairingPayload&, const PairingPayload&) = default;
};

}  // namespace velmor::transport
