#pragma once
// The host vault: keeps the host's TLS identity and the key that seals the paired-devices file, and opens
// both at start-up. It works over a primary store (the protected one when there is one, else the login
// store); secrets earlier runs left in the login store are moved to the protected store, and every delete
// in the login store that could also remove the primary copy is checked by reading back. It never makes a
// new identity while the paired-devices file lists devices.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/hostsupport/host_key_storage.hpp"
#include "kit/hostsupport/host_secret_store.hpp"
#include "kit/transport/quic/host_identity.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"
#include "kit/support/error.hpp"

namespace velmor::hostsupport {

class HostVaultError : public support::Error {
  public:
    enum class Kind : std::uint8_t {
        unreadableIdentity,    // the stored identity (or the login copy being moved) does not parse or read
                               // back
        unreadableSealKey,     // a stored seal key is not 32 bytes long
        sealKeyMissing,        // the paired-devices file exists but no usable seal key is stored
        couldNotSeal,          // the file could not be rewritten under the new seal
        protectedItemRemoved,  // a login delete removed the primary copy and it could not be put back
        identityMissing,       // no identity while the paired-devices file lists devices
    };
    // `secret` names the item for protectedItemRemoved (the identity or the seal key).
    explicit HostVaultError(Kind kind, std::optional<HostSecret> secret = std::nullopt);
    Kind kind() const noexcept { return kind_; }
    std::optional<HostSecret> secret() const noexcept { return secret_; }

    friend bool operator==(const HostVaultError& a, const HostVaultError& b) noexcept {
        return a.kind_ == b.kind_ && a.secret_ == b.secret_;
    }

  private:
    Kind kind_;
    std::optional<HostSecret> secret_;
};
const char* name(HostVaultError::Kind kind);

class HostVault {
  public:
    static constexpr std::size_t sealKeyBytes = 32;
    using PutBack = std::function<void(HostSecret)>;

    struct Opened {
        transport::quic::HostIdentity identity;
        std::shared_ptr<transport::FilePairedDeviceStore> devices;
        bool isNewIdentity = false;  // made during this open: earlier published records are stale
    };

    // `protectedStore` may be null (no protected store here); `login` may not. `onPutBack` is told each
    // secret that was put back after a login delete had removed the primary copy.
    HostVault(std::shared_ptr<HostSecretStore> protectedStore, std::shared_ptr<HostSecretStore> login,
              PutBack onPutBack = {});

    const std::shared_ptr<HostSecretStore>& protectedStore() const noexcept { return protected_; }
    const std::shared_ptr<HostSecretStore>& login() const noexcept { return login_; }
    HostKeyStorage storage() const noexcept {
        return protected_ ? HostKeyStorage::protectedStore : HostKeyStorage::loginKeychain;
    }

    // Opens the paired-devices file at `url` (finishing any seal move first), then loads or makes the
    // identity. The store calls run on the blocking pool. Throws HostVaultError, the stores' errors,
    // PairedDeviceFileError and HostIdentityError unchanged.
    asio::awaitable<Opened> open(std::filesystem::path url) const;

    // The identity half of the open alone.
    transport::quic::HostIdentity loadOrCreateIdentity(bool hasPairedDevices) const;

    // The two halves of the open, synchronous (they block on the stores).
    std::shared_ptr<transport::FilePairedDeviceStore> openDevices(const std::filesystem::path& url) const;
    struct LoadedIdentity {
        transport::quic::HostIdentity identity;
        bool isNew = false;
    };
    LoadedIdentity loadOrMakeIdentity(bool hasPairedDevices) const;

  private:
    HostSecretStore& primary() const { return protected_ ? *protected_ : *login_; }
    std::optional<std::vector<std::uint8_t>> readSealKey(HostSecretStore& store) const;
    std::vector<std::uint8_t> makeSealKey() const;
    void confirmKept(HostSecret secret, std::span<const std::uint8_t> expected) const;
    bool deleteLoginCopy(HostSecret secret, std::span<const std::uint8_t> primaryBytes) const;
    void dropBackup(HostSecret secret) const;
    void restoreFromBackup(HostSecret secret) const;
    void removeLoginCopyIfSame(HostSecret secret, std::span<const std::uint8_t> primaryBytes) const;
    void tidyLoginIdentity(std::span<const std::uint8_t> identityBytes) const;
    void writeIdentityMovedMarker() const;

    std::shared_ptr<HostSecretStore> protected_;
    std::shared_ptr<HostSecretStore> login_;
    PutBack onPutBack_;
};

}  // namespace velmor::hostsupport
