#pragma once
// Opening the host's storage at start-up (the vault over this run's secret store and the paired-devices
// file), and the storage half of starting over after a failure of the file or the identity.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "apps/host/system/storage/host_keychain.hpp"
#include "kit/hostsupport/host_vault.hpp"

namespace velmor::hostsystem {

// Chooses the secret store, tells `keyStorageChosen` where the secrets are (before the vault opens, so the
// caller knows it even when the open fails), logs it, and opens the vault over the paired-devices file.
// Every blocking call runs on the blocking pool; the caller's executor stays free. Throws what the vault
// throws, HostStorageError, and noApplicationSupportDirectory when there is no paired-devices file place.
// `secretsFileChosen` hears of the secrets file when no keyring answered and the secrets are kept there.
asio::awaitable<hostsupport::HostVault::Opened> openStorage(
    HostStoragePlaces places, std::function<void(hostsupport::HostKeyStorage)> keyStorageChosen = {},
    std::function<void(const std::filesystem::path&)> secretsFileChosen = {});

struct StartOverResult {
    bool opened = false;                            // the retry opened: nothing was set aside
    std::optional<std::filesystem::path> setAside;  // where the paired-devices file went
};

// Tries the storage once more; when that fails with a failure of the file or the identity, sets the
// paired-devices file aside, and logs whether it did. Deletes nothing. What the retry opened is dropped:
// start-up opens the storage afresh.
asio::awaitable<StartOverResult> startOverStorage(HostStoragePlaces places,
                                                  std::chrono::system_clock::time_point now);

}  // namespace velmor::hostsystem
