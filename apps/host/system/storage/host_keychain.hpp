#pragma once
// Where this run keeps the host's secrets, chosen once per start, and the vault over that place. A Linux
// Secret Service is open to every process of the user, so there is no protected store here: the vault
// always runs on one store, and reports its storage as the login keychain.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "kit/hostsupport/host_vault.hpp"

namespace velmor::hostsystem {

// What start-up needs to know about this computer to open the host's storage.
struct HostStoragePlaces {
    std::optional<std::filesystem::path> dataFolder;   // none: no data folder can be found
    std::optional<std::filesystem::path> devicesFile;  // the paired-devices file
    // The Secret Service store; throws when none answers.
    std::function<std::shared_ptr<hostsupport::HostSecretStore>()> connectSecretService;

    // The user's data folder, the default paired-devices file and the Secret Service on the session bus.
    static HostStoragePlaces live();
};

struct HostKeychain {
    enum class Place { secretService, secretsFile };

    // The rule: the secrets file when it exists; else the Secret Service when one answers and holds the
    // host's items or can keep them; else, while no paired-devices file exists, a new secrets file; else none
    // (the secrets are in a keyring this run cannot reach, and new ones would cut off every paired device).
    enum class Choice { existingFile, secretService, newFile, unreachable };
    static Choice choose(bool secretsFileExists, bool secretServiceAnswers, bool devicesFileExists);

    struct Chosen {
        hostsupport::HostVault vault;
        Place place;
        std::filesystem::path secretsFile;  // the file, when that is the place
    };

    // Throws HostStorageError (keychain when the secrets cannot be reached, noApplicationSupportDirectory
    // without a data folder). Blocks on D-Bus: call it on the blocking pool.
    static Chosen vault(const HostStoragePlaces& places);
    static Chosen vault() { return vault(HostStoragePlaces::live()); }
};

}  // namespace velmor::hostsystem
