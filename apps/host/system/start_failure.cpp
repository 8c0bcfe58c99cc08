/*
 * Turns an exception that stopped the host's start into one of a small set of reasons, gives each
 * reason a fixed text name, and decides which of them permit starting over. startFailure does the
 * sorting by exception type and then by kind; the other two functions work on its result alone. No
 * state is kept.
 */
#include "apps/host/system/start_failure.hpp"

#include "apps/host/system/host_storage_error.hpp"
#include "kit/hostsupport/host_vault.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"

namespace velmor::hostsystem {

using hostsupport::HostSecret;
using hostsupport::HostVaultError;
using transport::PairedDeviceFileError;

// The views point at string literals, so they stay valid for the whole run. The final return
// covers a value outside the listed enumerators.
std::string_view name(StartFailure failure) {
    switch (failure) {
        case StartFailure::devicesFileChanged:
            return "devicesFileChanged";
        case StartFailure::devicesFileUnreadable:
            return "devicesFileUnreadable";
        case StartFailure::devicesKeyMissing:
            return "devicesKeyMissing";
        case StartFailure::identityMissing:
            return "identityMissing";
        case StartFailure::devicesFileNotSaved:
            return "devicesFileNotSaved";
        case StartFailure::keychain:
            return "keychain";
        case StartFailure::network:
            return "network";
        case StartFailure::other:
            return "other";
    }
    return "other";
}

StartFailure startFailure(std::exception_ptr error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so it is answered before the try
    // block.
    if (!error) return StartFailure::other;
    try {
        std::rethrow_exception(error);
    } catch (const PairedDeviceFileError& fileError) {
        // Only a failed integrity check counts as changed; every other kind of this error is
        // reported as unreadable.
        return fileError.kind() == PairedDeviceFileError::Kind::failedIntegrityCheck
                   ? StartFailure::devicesFileChanged
                   : StartFailure::devicesFileUnreadable;
    } catch (const HostVaultError& vaultError) {
        switch (vaultError.kind()) {
            case HostVaultError::Kind::sealKeyMissing:
                return StartFailure::devicesKeyMissing;
            // This one kind splits by secret: a removed identity gives identityMissing, and any
            // other secret gives devicesKeyMissing, the same results as the separate kinds for
            // those losses.
            case HostVaultError::Kind::protectedItemRemoved:
                // The owner is told which secret went missing.
                return vaultError.secret() == HostSecret::identity ? StartFailure::identityMissing
                                                                   : StartFailure::devicesKeyMissing;
            case HostVaultError::Kind::identityMissing:
                return StartFailure::identityMissing;
            case HostVaultError::Kind::couldNotSeal:
                return StartFailure::devicesFileNotSaved;
            case HostVaultError::Kind::unreadableIdentity:
            case HostVaultError::Kind::unreadableSealKey:
                return StartFailure::keychain;
        }
        return StartFailure::other;
    } catch (const HostStorageError&) {
        return StartFailure::keychain;
    } catch (const support::DataFolderError&) {
        return StartFailure::keychain;
    } catch (...) {  // every other failure is one the owner cannot mend here
        return StartFailure::other;
    }
}

bool allowsStartingOver(StartFailure failure) {
    switch (failure) {
        case StartFailure::devicesFileChanged:
        case StartFailure::devicesFileUnreadable:
        case StartFailure::devicesKeyMissing:
        case StartFailure::identityMissing:
            return true;
        // Reasons not listed refuse, so a newly added one stays refused until it is named above.
        // For example, a missing seal key becomes devicesKeyMissing and is allowed, while an
        // unreadable one becomes keychain and is not.
        default:
            return false;
    }
}

}  // namespace velmor::hostsystem
