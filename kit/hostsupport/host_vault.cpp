/*
 * Opens the paired-devices file first and the identity second, because whether a new identity may
 * be made depends on the device list. Each half repairs its primary item from a backup, reads the
 * primary store, and turns to the login store only for leftovers. Deleting a login copy follows a
 * fixed order: write and verify a backup, delete, confirm the primary item, drop the backup.
 * Progress is kept in the stores as marker items, not in the object, so an interrupted open can be
 * continued by a later one.
 */
#include "kit/hostsupport/host_vault.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "kit/hostsupport/host_identity_generator.hpp"
#include "kit/support/blocking_pool.hpp"
#include "kit/support/log.hpp"
#include "kit/transport/core/transport_support.hpp"
#include "kit/support/error.hpp"

namespace velmor::hostsupport {

using transport::FilePairedDeviceStore;
using transport::PairedDeviceFileSeal;
using transport::quic::HostIdentity;
using transport::quic::HostIdentityError;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The code tests only whether a marker item is present; its content is not compared anywhere here.
const Bytes markerBytes{0x01};

const support::Logger& storageLog() {
    // Allocated once and never freed, so the logger stays usable while other static objects are
    // being destroyed at exit.
    static const support::Logger& log = *new support::Logger("com.dalvon.velmor.host", "storage");
    return log;
}

// An absent item equals nothing, not even an empty span. The four-iterator `std::equal` also
// compares lengths, so a stored value that is merely a prefix of the expected one counts as
// different.
bool sameBytes(const std::optional<Bytes>& stored, std::span<const std::uint8_t> expected) {
    return stored && std::equal(stored->begin(), stored->end(), expected.begin(), expected.end());
}

// Every secret other than the identity maps to the seal key's backup, so callers must pass only
// `identity` or `sealKey`.
HostSecret backupOf(HostSecret secret) {
    return secret == HostSecret::identity ? HostSecret::identityBackup : HostSecret::sealKeyBackup;
}

// Translates the parser's own error into the vault's, so a damaged item reads the same to callers
// whether it came from the primary or the login store.
HostIdentity parseIdentity(std::span<const std::uint8_t> bytes) {
    try {
        return HostIdentity::fromSerialized(bytes);
    } catch (const HostIdentityError&) {
        throw HostVaultError(HostVaultError::Kind::unreadableIdentity);
    }
}

// `symlink_status` looks at the link itself, so a link whose target is gone still counts as an
// existing file.
bool fileExists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

// The text names the kind and, if given, the item: "host vault: protectedItemRemoved
// (host-identity)", or just "host vault: sealKeyMissing".
HostVaultError::HostVaultError(Kind kind, std::optional<HostSecret> secret)
    : support::Error(secret ? std::string("host vault: ") + name(kind) + " (" +
                                      std::string(rawValue(*secret)) + ")"
                                : std::string("host vault: ") + name(kind)),
      kind_(kind),
      secret_(secret) {}

const char* name(HostVaultError::Kind kind) {
    switch (kind) {
        case HostVaultError::Kind::unreadableIdentity:
            return "unreadableIdentity";
        case HostVaultError::Kind::unreadableSealKey:
            return "unreadableSealKey";
        case HostVaultError::Kind::sealKeyMissing:
            return "sealKeyMissing";
        case HostVaultError::Kind::couldNotSeal:
            return "couldNotSeal";
        case HostVaultError::Kind::protectedItemRemoved:
            return "protectedItemRemoved";
        case HostVaultError::Kind::identityMissing:
            return "identityMissing";
    }
    return "unknown";
}

HostVault::HostVault(std::shared_ptr<HostSecretStore> protectedStore, std::shared_ptr<HostSecretStore> login,
                     PutBack onPutBack)
    : protected_(std::move(protectedStore)), login_(std::move(login)), onPutBack_(std::move(onPutBack)) {
    // Required even beside a protected store, because leftovers of earlier runs are looked for
    // there. The parameter has been moved from, so the member is tested.
    if (!login_) throw std::invalid_argument("HostVault needs a login store");
}

asio::awaitable<HostVault::Opened> HostVault::open(std::filesystem::path url) const {
    // The background work holds this copy, and with it shared ownership of both stores, so it does
    // not depend on the `HostVault` object while the coroutine is suspended.
    const HostVault vault = *this;
    auto openDevicesWork = [vault, url] { return vault.openDevices(url); };
    auto devices = co_await support::runBlocking(std::move(openDevicesWork));
    // The count must be known before the identity step: with devices listed, a missing identity is
    // an error and not a first start.
    const auto all = co_await devices->allDevices();
    auto identityWork = [vault, hasPairedDevices = !all.empty()] {
        return std::optional<LoadedIdentity>(vault.loadOrMakeIdentity(hasPairedDevices));
    };
    auto loaded = co_await support::runBlocking(std::move(identityWork));
    co_return Opened{std::move(loaded->identity), std::move(devices), loaded->isNew};
}

HostIdentity HostVault::loadOrCreateIdentity(bool hasPairedDevices) const {
    return loadOrMakeIdentity(hasPairedDevices).identity;
}

// A key of the wrong length throws instead of counting as absent; otherwise `openDevices` could
// take a damaged item for a first start and make a new key.
std::optional<Bytes> HostVault::readSealKey(HostSecretStore& store) const {
    auto key = store.read(HostSecret::sealKey);
    if (key && key->size() != sealKeyBytes) throw HostVaultError(HostVaultError::Kind::unreadableSealKey);
    return key;
}

// Stored before it is returned, so no file is sealed with a key that was not kept. `add` throws if
// a key already exists, which keeps this from overwriting one.
Bytes HostVault::makeSealKey() const {
    auto key = transport::RandomBytes::make(sealKeyBytes);
    primary().add(key, HostSecret::sealKey);
    return key;
}

std::shared_ptr<FilePairedDeviceStore> HostVault::openDevices(const std::filesystem::path& url) const {
    // Must come before the key is read: a key lost in an interrupted delete would otherwise look
    // as if it had never existed.
    if (protected_) restoreFromBackup(HostSecret::sealKey);
    // Taken before any device store is opened on the path, since it decides whether a missing key
    // means a first start or a file that cannot be opened.
    const bool exists = fileExists(url);
    const auto key = readSealKey(primary());

    // With no protected store there is nothing to move, so that case counts as settled at once.
    const bool settled = !protected_ || protected_->read(HostSecret::sealedMarker).has_value();
    if (!settled) {
        // The file may still be sealed with a key an earlier run kept in the login store.
        const auto earlierKey = readSealKey(*login_);
        Bytes chosen;
        // A key already in the protected store wins, for instance one made by a run that stopped
        // before writing the marker. With only a login key, a new protected key is made and the
        // login key serves just to open the old file. A file with no key in either store is an
        // error.
        if (key) {
            chosen = *key;
        } else if (exists && !earlierKey) {
            throw HostVaultError(HostVaultError::Kind::sealKeyMissing);
        } else {
            chosen = makeSealKey();
        }
        std::optional<PairedDeviceFileSeal> earlierSeal;
        if (earlierKey) earlierSeal.emplace(*earlierKey);
        auto store = std::make_shared<FilePairedDeviceStore>(url, PairedDeviceFileSeal(chosen), earlierSeal);
        // Nothing below may run unless the save succeeded: the login key deleted next could be the
        // only one that opens the file on disk.
        if (!store->saveIfNeeded()) throw HostVaultError(HostVaultError::Kind::couldNotSeal);
        // The file is sealed with the chosen key now; the earlier key has no further use. It goes before
        // the marker is written, so an open interrupted in between finds the move unfinished and ends it.
        if (earlierKey && deleteLoginCopy(HostSecret::sealKey, chosen)) {
            // The chosen key is checked and backed up, not the earlier one, because it is the
            // primary item that the login delete might have taken along.
            confirmKept(HostSecret::sealKey, chosen);
            dropBackup(HostSecret::sealKey);
        }
        // Reached also when no login key was found or its delete failed. If this write throws, the
        // open fails and the next one goes through the move again.
        primary().add(markerBytes, HostSecret::sealedMarker);
        return store;
    }

    if (key) {
        // Skipped when the login store is itself the primary, where the "copy" would be the only
        // key.
        if (protected_) removeLoginCopyIfSame(HostSecret::sealKey, *key);
        return std::make_shared<FilePairedDeviceStore>(url, PairedDeviceFileSeal(*key));
    }
    // A new key could not open a file sealed earlier, so none is made while a file is present.
    if (exists) throw HostVaultError(HostVaultError::Kind::sealKeyMissing);
    const auto fresh = makeSealKey();
    return std::make_shared<FilePairedDeviceStore>(url, PairedDeviceFileSeal(fresh));
}

// Checks the primary item after a login delete. Unchanged bytes pass; different bytes throw and
// are left alone; a missing item is added again and accepted only if it reads back equal.
void HostVault::confirmKept(HostSecret secret, std::span<const std::uint8_t> expected) const {
    const auto now = primary().read(secret);
    if (sameBytes(now, expected)) return;
    if (now) throw HostVaultError(HostVaultError::Kind::protectedItemRemoved, secret);
    try {
        primary().add(expected, secret);
        if (sameBytes(primary().read(secret), expected)) {
            if (onPutBack_) onPutBack_(secret);
            return;
        }
    } catch (const std::exception&) {
    }
    throw HostVaultError(HostVaultError::Kind::protectedItemRemoved, secret);
}

// Before a login delete that may take the primary copy with it, the bytes are kept under the backup name
// in the primary store, where that delete cannot reach; an open that finds the primary item gone restores
// it from there. Answers whether the login copy was deleted (false: left as it was, retried next start).
bool HostVault::deleteLoginCopy(HostSecret secret, std::span<const std::uint8_t> primaryBytes) const {
    const HostSecret backup = backupOf(secret);
    try {
        const auto earlier = primary().read(backup);
        // A matching backup left by an interrupted run is used as it is. A different one is
        // removed first, because `add` refuses to replace an existing item.
        if (!sameBytes(earlier, primaryBytes)) {
            if (earlier) primary().remove(backup);
            primary().add(primaryBytes, backup);
            if (!sameBytes(primary().read(backup), primaryBytes)) {
                // Caught just below, so a backup that does not read back is handled like one that
                // could not be written: the login copy stays.
                throw support::Error("the backup did not read back");
            }
        }
    } catch (const std::exception& error) {
        storageLog().warning("kept the login copy of {}: no backup could be written first ({})",
                             rawValue(secret), error.what());
        return false;
    }
    try {
        login_->remove(secret);
    } catch (const std::exception&) {
        dropBackup(secret);
        return false;
    }
    // The backup is still in place here. The caller must run `confirmKept` before `dropBackup`; if
    // the confirmation throws, the backup remains for `restoreFromBackup` at the next open.
    return true;
}

void HostVault::dropBackup(HostSecret secret) const {
    try {
        primary().remove(backupOf(secret));
    } catch (const std::exception&) {
        // A backup left behind is tidied by the next open.
    }
}

// A backup found at start means an earlier delete was not finished. If the primary item is gone it
// is restored and verified before the backup goes; if both are equal only the backup is dropped;
// if they differ both are kept, as nothing here tells which one is right.
void HostVault::restoreFromBackup(HostSecret secret) const {
    const auto backup = primary().read(backupOf(secret));
    if (!backup) return;
    const auto current = primary().read(secret);
    if (!current) {
        primary().add(*backup, secret);
        if (!sameBytes(primary().read(secret), *backup)) {
            throw HostVaultError(HostVaultError::Kind::protectedItemRemoved, secret);
        }
        storageLog().fault(
            "{} was missing after an interrupted login delete; it was put back from its backup",
            rawValue(secret));
        if (onPutBack_) onPutBack_(secret);
    } else if (!sameBytes(current, *backup)) {
        storageLog().warning("kept the backup of {}: it differs from the stored item", rawValue(secret));
        return;
    }
    dropBackup(secret);
}

// A stray login copy is deleted only when it holds the primary's bytes: another copy may be what seals the
// current file or identifies this host to its devices (a run that started over without the protected
// store wrote new secrets there).
void HostVault::removeLoginCopyIfSame(HostSecret secret, std::span<const std::uint8_t> primaryBytes) const {
    std::optional<Bytes> copy;
    // This clean-up is optional, so a login store that is locked or refuses access only postpones
    // it and does not stop the open.
    try {
        if (!login_->contains(secret)) return;
        copy = login_->read(secret);
    } catch (const std::exception&) {
        return;
    }
    // The item can disappear between `contains` and `read`.
    if (!copy) return;
    if (!sameBytes(copy, primaryBytes)) {
        storageLog().warning("kept the login copy of {}: it differs from the protected one",
                             rawValue(secret));
        return;
    }
    if (deleteLoginCopy(secret, primaryBytes)) {
        confirmKept(secret, primaryBytes);
        dropBackup(secret);
    }
}

// Looks for the identity in the primary store, then for a login copy not yet moved, and makes a
// new one only when both are ruled out and no device is paired.
HostVault::LoadedIdentity HostVault::loadOrMakeIdentity(bool hasPairedDevices) const {
    if (protected_) restoreFromBackup(HostSecret::identity);
    if (const auto stored = primary().read(HostSecret::identity)) {
        // Parsed before the tidying, so an unreadable identity throws while a login copy is still
        // untouched.
        auto identity = parseIdentity(*stored);
        tidyLoginIdentity(*stored);
        return {std::move(identity), false};
    }

    // Once the marker exists, a login copy is no longer adopted as the identity, even when the
    // primary item is missing.
    bool mayMove = protected_ && !protected_->read(HostSecret::identityMovedMarker).has_value();
    if (mayMove) {
        if (const auto loginCopy = login_->read(HostSecret::identity)) {
            auto identity = parseIdentity(*loginCopy);
            primary().add(*loginCopy, HostSecret::identity);
            // The new primary item has to read back equal before `tidyLoginIdentity` may delete
            // the copy it came from.
            if (!sameBytes(primary().read(HostSecret::identity), *loginCopy)) {
                throw HostVaultError(HostVaultError::Kind::unreadableIdentity);
            }
            tidyLoginIdentity(*loginCopy);
            return {std::move(identity), false};
        }
    }

    if (hasPairedDevices) throw HostVaultError(HostVaultError::Kind::identityMissing);
    auto identity = HostIdentityGenerator::make(hostCommonName);
    primary().add(identity.serialized(), HostSecret::identity);
    if (protected_) {
        try {
            // This throws when the marker is already there, which does no harm. After any other
            // failure the next start finds the identity without a marker and `tidyLoginIdentity`
            // tries to write it.
            protected_->add(markerBytes, HostSecret::identityMovedMarker);
        } catch (const std::exception&) {
        }
    }
    return {std::move(identity), true};
}

// Failure is ignored: without the marker, the next open only repeats the check of the login store.
void HostVault::writeIdentityMovedMarker() const {
    try {
        primary().add(markerBytes, HostSecret::identityMovedMarker);
    } catch (const std::exception&) {
    }
}

void HostVault::tidyLoginIdentity(std::span<const std::uint8_t> identityBytes) const {
    // Without a protected store the login item is the identity itself and must stay.
    if (!protected_) return;
    // After the move is settled only a stray identical copy is removed, and `contains` is asked
    // before anything is read.
    if (protected_->read(HostSecret::identityMovedMarker)) {
        removeLoginCopyIfSame(HostSecret::identity, identityBytes);
        return;
    }

    std::optional<Bytes> loginCopy;
    try {
        loginCopy = login_->read(HostSecret::identity);
    } catch (const std::exception&) {
        // An unreadable login item ends the move too, so later starts take the route above, where
        // such a failure is passed over.
        writeIdentityMovedMarker();
        return;
    }
    // True for an absent copy as well as a different one: there is nothing to move, and a
    // different copy is left where it is.
    if (!sameBytes(loginCopy, identityBytes)) {
        writeIdentityMovedMarker();
        return;
    }
    // No marker is written here, so the next start tries the whole removal again.
    if (!deleteLoginCopy(HostSecret::identity, identityBytes)) return;
    try {
        confirmKept(HostSecret::identity, identityBytes);
    } catch (const std::exception&) {
        // The backup is deliberately not dropped on this path; the next open can restore the
        // identity from it.
        writeIdentityMovedMarker();
        throw;
    }
    dropBackup(HostSecret::identity);
    std::optional<Bytes> again;
    try {
        // A `remove` that returns normally is not taken as proof; the marker is held back while an
        // identical copy can still be read.
        again = login_->read(HostSecret::identity);
    } catch (const std::exception&) {
        writeIdentityMovedMarker();
        return;
    }
    if (sameBytes(again, identityBytes)) return;  // still there: the next start tries again
    writeIdentityMovedMarker();
}

}  // namespace velmor::hostsupport
