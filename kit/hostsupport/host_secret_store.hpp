#pragma once
// The names of the host's long-lived secrets, and the store the vault keeps them in.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmor::hostsupport {

// The raw value is the item's account name in the store. The last two hold a copy of the identity or the
// seal key in the primary store while a login copy is being deleted, so that a delete that also removes the
// primary item cannot lose the secret.
enum class HostSecret : std::uint8_t {
    identity,             // "host-identity": the identity's saved form
    sealKey,              // "paired-devices-seal": the 32-byte seal key of the paired-devices file
    sealedMarker,         // "paired-devices-sealed": 0x01 once the file is sealed with the protected key
    identityMovedMarker,  // "host-identity-moved": 0x01 once no login copy of the identity needs removing
    identityBackup,       // "host-identity-backup"
    sealKeyBackup,        // "paired-devices-seal-backup"
    reachKeys,            // "reach-keys": the per-device reach keys as one blob; never touched by the vault
};

inline constexpr std::array<HostSecret, 7> allHostSecrets = {
    HostSecret::identity,       HostSecret::sealKey,       HostSecret::sealedMarker, HostSecret::identityMovedMarker,
    HostSecret::identityBackup, HostSecret::sealKeyBackup, HostSecret::reachKeys,
};

std::string_view rawValue(HostSecret secret);
std::optional<HostSecret> hostSecretFromRaw(std::string_view raw);

// Where the secrets live. Every call is synchronous and may block (D-Bus, an unlock prompt, a file
// flush); run them off any strand. Errors are thrown as the store's own exception type.
class HostSecretStore {
  public:
    virtual ~HostSecretStore() = default;

    // The bytes under `secret`, or nullopt when there is no such item. A store that cannot tell (locked,
    // refused, unreachable) throws: an unknown item is never reported as absent.
    virtual std::optional<std::vector<std::uint8_t>> read(HostSecret secret) = 0;
    // Stores the bytes under `secret`; throws when the item exists already (never replaces it).
    virtual void add(std::span<const std::uint8_t> bytes, HostSecret secret) = 0;
    // Stores the bytes under `secret` in one step, replacing the item's data when it exists (an existing
    // item is never removed first, so a failure leaves the old data).
    virtual void replace(std::span<const std::uint8_t> bytes, HostSecret secret) = 0;
    virtual bool contains(HostSecret secret) = 0;
    // Removes the item; an absent item is not an error.
    virtual void remove(HostSecret secret) = 0;
};

}  // namespace velmor::hostsupport
