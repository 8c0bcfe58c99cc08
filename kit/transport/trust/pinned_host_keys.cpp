/*
 * Holds one process-wide map from certificate fingerprint to host key behind a single mutex, and
 * tells one observer when learn adds or changes an entry.
 */
#include "kit/transport/trust/pinned_host_keys.hpp"

#include <mutex>
#include <unordered_map>

namespace velmor::transport {

namespace {

struct PinnedKeysState {
    std::mutex mutex;
    std::unordered_map<CertificateFingerprint, std::vector<std::uint8_t>> keys;
    PinnedHostKeys::Observer observer;
};

PinnedKeysState& state() {
    static PinnedKeysState s;
    return s;
}

}  // namespace

void PinnedHostKeys::learn(std::span<const std::uint8_t> key, const CertificateFingerprint& fingerprint) {
    auto& s = state();
    Observer observer;
    std::vector<std::uint8_t> stored(key.begin(), key.end());
    {
        std::lock_guard lock(s.mutex);
        const auto it = s.keys.find(fingerprint);
        // Learning the same key again stops here, so the observer hears only of new or changed
        // keys.
        if (it != s.keys.end() && it->second == stored) return;
        s.keys.insert_or_assign(fingerprint, stored);
        // Copied under the lock and called after its release, so an observer may itself call key()
        // or observe() without deadlock. One that was just replaced may still get this last call.
        observer = s.observer;
    }
    if (observer) observer(fingerprint, stored);
}

std::optional<std::vector<std::uint8_t>> PinnedHostKeys::key(const CertificateFingerprint& fingerprint) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.keys.find(fingerprint);
    if (it == s.keys.end()) return std::nullopt;
    return it->second;
}

void PinnedHostKeys::observe(Observer observer) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.observer = std::move(observer);
}

}  // namespace velmor::transport
