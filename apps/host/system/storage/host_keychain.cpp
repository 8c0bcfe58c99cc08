/*
 * Decides which single store holds the host's secrets in this run and builds the vault over it.
 * The facts come from HostStoragePlaces: whether the secrets file exists, whether the Secret
 * Service connects, and whether a paired-devices file exists. A pure rule turns these three into a
 * choice, and the vault function acts on it or throws. A failed connection is kept until the end,
 * because its kind and text shape the log lines and the final error.
 */
#include "apps/host/system/storage/host_keychain.hpp"

#include <system_error>

#include "apps/host/system/storage/host_secrets_file.hpp"
#include "apps/host/system/storage/host_storage_error.hpp"
#include "apps/host/system/storage/secret_service_store.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/support/log.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"

namespace velmor::hostsystem {

namespace {

// Looks at the entry itself, not at a link's target, so a dangling link counts as existing. A
// status error answers false.
bool keychainPathExists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

HostStoragePlaces HostStoragePlaces::live() {
    HostStoragePlaces places;
    try {
        // Without a data folder the optional stays empty, and vault() reports that later as
        // noApplicationSupportDirectory.
        places.dataFolder = support::dataFolder();
    } catch (const support::DataFolderError&) {
    }
    places.devicesFile = transport::FilePairedDeviceStore::defaultURL();
    // Only stores the way to connect; the blocking D-Bus work starts when vault() calls it.
    places.connectSecretService = [] {
        return std::shared_ptr<hostsupport::HostSecretStore>(SecretServiceStore::connect());
    };
    return places;
}

// The order of the tests is the rule. An existing secrets file wins even when a keyring answers,
// so a host that began with the file keeps its identity once a keyring appears. With no file and
// no keyring, an existing paired-devices file gives unreachable, and its absence gives newFile.
HostKeychain::Choice HostKeychain::choose(bool secretsFileExists, bool secretServiceAnswers,
                                          bool devicesFileExists) {
    if (secretsFileExists) return Choice::existingFile;
    if (secretServiceAnswers) return Choice::secretService;
    if (!devicesFileExists) return Choice::newFile;
    return Choice::unreachable;
}

HostKeychain::Chosen HostKeychain::vault(const HostStoragePlaces& places) {
    // Never destroyed, so the logger stays usable while other static objects are torn down at
    // exit.
    static const support::Logger& log = *new support::Logger("com.dalvon.velmor.host", "storage");
    if (!places.dataFolder) throw HostStorageError::noApplicationSupportDirectory();
    const auto file = *places.dataFolder / HostSecretsFile::fileName;
    const bool fileExists = keychainPathExists(file);

    std::shared_ptr<hostsupport::HostSecretStore> service;
    // A service that cannot keep the host's items counts as none.
    std::optional<HostStorageError> serviceFailure;
    // An existing secrets file settles the choice, so the Secret Service is not even asked. Only
    // HostStorageError counts as "no service"; other exceptions leave this function.
    if (!fileExists && places.connectSecretService) {
        try {
            service = places.connectSecretService();
        } catch (const HostStorageError& error) {
            serviceFailure = error;
        }
    }
    const bool devicesExist = places.devicesFile && keychainPathExists(*places.devicesFile);

    switch (choose(fileExists, service != nullptr, devicesExist)) {
        case Choice::existingFile:
            return {hostsupport::HostVault(nullptr, std::make_shared<HostSecretsFile>(file)),
                    Place::secretsFile, file};
        case Choice::secretService:
            return {hostsupport::HostVault(nullptr, service), Place::secretService, {}};
        // Nothing is written here: HostSecretsFile just keeps its path, and the file appears with
        // the first save.
        case Choice::newFile:
            if (serviceFailure && serviceFailure->kind() == HostStorageError::Kind::cannotStore) {
                log.error(
                    "the keyring on the session bus cannot keep new items ({}); the host's secrets will be "
                    "kept in {}",
                    serviceFailure->what(), support::shownPath(file));
            } else {
                log.error("no keyring answers on the session bus ({}); the host's secrets will be kept in {}",
                          serviceFailure ? serviceFailure->what() : "none asked", support::shownPath(file));
            }
            return {hostsupport::HostVault(nullptr, std::make_shared<HostSecretsFile>(file)),
                    Place::secretsFile, file};
        case Choice::unreachable:
            // A keyring did answer here but cannot keep the items, so the error names the missing
            // seal key rather than a missing keyring.
            if (serviceFailure && serviceFailure->kind() == HostStorageError::Kind::cannotStore) {
                // The keyring that answers holds none of the host's items: the key the paired devices
                // file was sealed with is not in it.
                log.error("the keyring on the session bus holds no key for the paired devices file ({})",
                          serviceFailure->what());
                throw hostsupport::HostVaultError(hostsupport::HostVaultError::Kind::sealKeyMissing);
            }
            break;
    }
    // Only the unreachable choice gets here, when the service failed in another way or gave no
    // error. Code 0 stands for the latter.
    throw HostStorageError::noKeyring(
        serviceFailure ? serviceFailure->code() : 0,
        "no keyring answers on the session bus, and neither it nor the secrets file " + support::shownPath(file) +
            " holds the secrets the paired devices need" +
            std::string(serviceFailure ? std::string(" (") + serviceFailure->what() + ")" : ""));
}

}  // namespace velmor::hostsystem
