#pragma once
// Making a new host identity: a fresh P-256 key and a self-signed X.509 v3 server certificate for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/transport/quic/host_identity.hpp"

namespace velmor::hostsupport {

inline constexpr std::string_view hostCommonName = "Velmor Host";

struct HostIdentityGenerator {
    using Clock = std::chrono::system_clock;
    // Fills the buffer with secure random bytes; replaceable in tests.
    using RandomSource = std::function<void(std::span<std::uint8_t>)>;

    // A new identity whose certificate names `commonName`; throws transport::quic::HostIdentityError
    // (generationFailed when no key or certificate could be made).
    static transport::quic::HostIdentity make(std::string_view commonName, Clock::time_point now = Clock::now(),
                                              const RandomSource& serialRandom = {});

    struct Restored {
        transport::quic::HostIdentity identity;
        bool isNew = false;
    };
    // The saved identity when there is one, else a new one named hostCommonName.
    static Restored restore(std::optional<std::span<const std::uint8_t>> saved);

    // The certificate alone, for a given key (97-byte x9.63 private form); throws HostIdentityError.
    static std::vector<std::uint8_t> selfSignedCertificate(std::span<const std::uint8_t> privateKeyX963,
                                                           std::string_view commonName, Clock::time_point now,
                                                           const RandomSource& serialRandom = {});
};

}  // namespace velmor::hostsupport
