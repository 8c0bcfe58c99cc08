#pragma once
// For each host certificate fingerprint this device has pinned, the host's public key, learned the
// moment a pinned connection to that host succeeds. Process-wide; callable from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kit/transport/core/identity.hpp"

namespace velmor::transport {

struct PinnedHostKeys {
    using Observer = std::function<void(const CertificateFingerprint&, const std::vector<std::uint8_t>&)>;

    // Stores the key (65-byte x9.63 for a P-256 host) for the fingerprint. When it differs from what
    // was stored, the observer is told afterwards, outside the lock, on the caller's thread.
    static void learn(std::span<const std::uint8_t> key, const CertificateFingerprint& fingerprint);
    static std::optional<std::vector<std::uint8_t>> key(const CertificateFingerprint& fingerprint);
    // Replaces the observer; an empty function removes it.
    static void observe(Observer observer);
};

}  // namespace velmor::transport
