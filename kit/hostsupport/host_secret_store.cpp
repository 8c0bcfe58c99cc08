/*
 * Gives each host secret a fixed string name and finds the secret again from that name.
 */
#include "kit/hostsupport/host_secret_store.hpp"

namespace velmor::hostsupport {

std::string_view rawValue(HostSecret secret) {
    switch (secret) {
        case HostSecret::identity:
            return "host-identity";
        case HostSecret::sealKey:
            return "paired-devices-seal";
        case HostSecret::sealedMarker:
            return "paired-devices-sealed";
        case HostSecret::identityMovedMarker:
            return "host-identity-moved";
        case HostSecret::identityBackup:
            return "host-identity-backup";
        case HostSecret::sealKeyBackup:
            return "paired-devices-seal-backup";
        case HostSecret::reachKeys:
            return "reach-keys";
    }
    // Only a value that is no listed enumerator gets here.
    return "";
}

std::optional<HostSecret> hostSecretFromRaw(std::string_view raw) {
    // Searching through rawValue keeps the names in one place. A new secret must also be in
    // allHostSecrets, or its name will not be found; matching is exact, including case.
    for (const auto secret : allHostSecrets) {
        if (rawValue(secret) == raw) return secret;
    }
    return std::nullopt;
}

}  // namespace velmor::hostsupport
