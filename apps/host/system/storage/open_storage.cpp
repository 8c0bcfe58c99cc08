/*
 * Opens the host's storage in two steps, choosing the secret store and then opening the vault over
 * the paired-devices file, and offers a recovery path that retries this once. The choice runs on
 * the blocking pool, and its outcome reaches the callbacks and the log before the vault is opened.
 * Recovery sorts the error of the failed retry into a kind, which decides what is moved aside.
 */
#include "apps/host/system/storage/open_storage.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "apps/host/system/storage/devices_file.hpp"
#include "apps/host/system/storage/host_secrets_file.hpp"
#include "apps/host/system/storage/host_storage_error.hpp"
#include "apps/host/system/storage/start_failure.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/support/error.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostsystem {

namespace {

// Never destroyed, so that logging still works during static destruction at exit.
const support::Logger& storageLog() {
    static const support::Logger& log = *new support::Logger("com.dalvon.velmor.host", "storage");
    return log;
}

}  // namespace

// The parameters are taken by value because a coroutine outlives the call expression: references
// to the caller's temporaries could dangle after the first suspension.
asio::awaitable<hostsupport::HostVault::Opened> openStorage(
    HostStoragePlaces places, std::function<void(hostsupport::HostKeyStorage)> keyStorageChosen,
    std::function<void(const std::filesystem::path&)> secretsFileChosen) {
    auto choose = [places] { return std::optional<HostKeychain::Chosen>(HostKeychain::vault(places)); };
    const auto chosen = co_await support::runBlocking(std::move(choose));
    const auto storage = chosen->vault.storage();
    // Called before the open below, which may throw; the caller then already knows where the
    // secrets are.
    if (keyStorageChosen) keyStorageChosen(storage);

    if (storage == hostsupport::HostKeyStorage::protectedStore) {
        storageLog().notice("protected key storage is active");
    } else {
        storageLog().notice("protected key storage is NOT active: this computer has no protected keyring");
        if (chosen->place == HostKeychain::Place::secretsFile) {
            if (secretsFileChosen) secretsFileChosen(chosen->secretsFile);
            storageLog().notice("the identity and the seal key are in {}",
                                support::shownPath(chosen->secretsFile));
        } else {
            storageLog().notice("the identity and the seal key are in the login keyring");
        }
    }

    // Checked only after the callbacks, so they hear of the chosen store even when this throws.
    if (!places.devicesFile) throw HostStorageError::noApplicationSupportDirectory();
    // `chosen` lives in the coroutine frame, so the vault stays alive while its open is awaited.
    co_return co_await chosen->vault.open(*places.devicesFile);
}

asio::awaitable<StartOverResult> startOverStorage(HostStoragePlaces places,
                                                  std::chrono::system_clock::time_point now) {
    // co_await is not allowed inside a catch handler, so the error is kept here and dealt with
    // after the try block. Exceptions of other types pass to the caller.
    std::exception_ptr failure;
    try {
        auto opened = co_await openStorage(places);
        (void)opened;
    } catch (const support::Error&) {
        failure = std::current_exception();
    } catch (const std::system_error&) {
        failure = std::current_exception();
    }
    if (!failure) co_return StartOverResult{true, std::nullopt};

    StartOverResult result;
    const auto kind = startFailure(failure);
    // This lambda is itself a coroutine and reads `now` from its closure, so the closure must
    // outlive the await; as a local that is awaited in place, it does. The file is a by-value
    // parameter and lives in the coroutine's own frame.
    auto setAside = [now](std::filesystem::path file) -> asio::awaitable<std::optional<std::filesystem::path>> {
        auto move = [file, now] {
            try {
                return DevicesFile::setAside(file, now);
            } catch (const std::exception& error) {
                // A failed move is logged and answered like a missing file, so it does not end the
                // recovery with an exception.
                storageLog().error("could not set {} aside: {}", support::shownPath(file), error.what());
                return std::optional<std::filesystem::path>();
            }
        };
        co_return co_await support::runBlocking(std::move(move));
    };
    // For other kinds the paired-devices file stays put, and the result has opened false and no
    // path. The retry's error is not rethrown.
    if (allowsStartingOver(kind) && places.devicesFile) result.setAside = co_await setAside(*places.devicesFile);
    // A damaged secrets file would fail the next start the same way: it goes aside too, kept like the other.
    if (kind == StartFailure::secretsFileDamaged && places.dataFolder) {
        const auto secrets = co_await setAside(*places.dataFolder / HostSecretsFile::fileName);
        storageLog().notice("the owner started over; secrets file set aside: {}", secrets.has_value());
    }
    storageLog().notice("the owner started over; paired-devices file set aside: {}",
                        result.setAside.has_value());
    co_return result;
}

}  // namespace velmor::hostsystem
