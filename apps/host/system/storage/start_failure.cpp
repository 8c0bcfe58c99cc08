/*
 * Turns the exception that stopped start-up into one of a fixed set of failures, and a failure
 * into what the owner reads and may do. startFailure() sorts by exception type first and by the
 * error's kind second; name(), words() and allowsStartingOver() are plain lookups on its result
 * and keep no state. Whether starting over is possible is recorded twice, as the last flag in
 * words() and as the list in allowsStartingOver(), so a change to one needs the same change in the
 * other.
 */
#include "apps/host/system/storage/start_failure.hpp"

#include "apps/host/system/storage/host_storage_error.hpp"
#include "kit/hostsupport/host_vault.hpp"
#include "kit/support/data_folder.hpp"
#include "kit/transport/trust/paired_devices_file.hpp"

namespace velmor::hostsystem {

using hostsupport::HostSecret;
using hostsupport::HostVaultError;
using transport::PairedDeviceFileError;

// Returns literals, so the views stay valid for the life of the program. The switch has no
// default, which lets compilers warn about an enumerator left out; the return after it covers a
// value outside the enum.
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
        case StartFailure::noKeyring:
            return "noKeyring";
        case StartFailure::secretsFileDamaged:
            return "secretsFileDamaged";
        case StartFailure::dataFolder:
            return "dataFolder";
    }
    return "other";
}

// Each entry ends with isFileFailure and then startsOver. The two are independent:
// devicesFileNotSaved has true and false, noKeyring has false and true.
StartFailureWords words(StartFailure failure) {
    switch (failure) {
        case StartFailure::devicesFileChanged:
            return {"The paired devices file was changed",
                    "Something other than Velmor changed it, so Velmor will not use it.", true, true};
        case StartFailure::devicesFileUnreadable:
            return {"The paired devices file cannot be read", "It is damaged, or it is not Velmor's.", true,
                    true};
        case StartFailure::devicesKeyMissing:
            return {"The key for the paired devices file is missing",
                    "Velmor keeps that key in the keyring and cannot check the file without it.", true, true};
        case StartFailure::identityMissing:
            return {
                "This computer's Velmor identity is missing",
                "Your paired devices cannot recognise this computer without it. Start over, then pair each "
                "device again.",
                true, true};
        // The trouble lies in writing the file, not in its content, so the file is shown but
        // starting over is not offered.
        case StartFailure::devicesFileNotSaved:
            return {"The paired devices file could not be saved",
                    "Check that this folder can be written to, then quit Velmor and open it again.", true,
                    false};
        // Unlocking the keyring can make the items readable again, so the pairings need not be
        // given up.
        case StartFailure::keychain:
            return {"Velmor's keyring items cannot be read",
                    "Unlock the login keyring, then quit Velmor and open it again.", false, false};
        case StartFailure::network:
            return {"Velmor could not start listening",
                    "Quit Velmor and open it again. If that does not help, restart this computer.", false,
                    false};
        case StartFailure::noKeyring:
            return {"No keyring answers on this computer",
                    "The secrets your paired devices need are kept in a keyring, and no keyring service runs "
                    "in this session. Start one (for example GNOME Keyring), then quit Velmor and open it "
                    "again; or start over with no paired devices.",
                    false, true};
        case StartFailure::secretsFileDamaged:
            return {"Velmor's secrets file cannot be read",
                    "It is damaged, or it is not Velmor's. Start over to set it and the paired devices file "
                    "aside (both are kept); every device then pairs again.",
                    false, true};
        case StartFailure::dataFolder:
            return {"Velmor's data folder cannot be used",
                    "Make sure it is a folder you can write to, then quit Velmor and open it again.", false,
                    false};
        // Leaves the switch to share the general words with a value outside the enum.
        case StartFailure::other:
            break;
    }
    return {"Velmor could not start", "Quit Velmor and open it again.", false, false};
}

// Rethrows the stored exception so that the catch clauses can sort it by type, since an
// exception_ptr cannot be inspected directly.
StartFailure startFailure(std::exception_ptr error) {
    // std::rethrow_exception must not be given a null pointer, so a missing error counts as other.
    if (!error) return StartFailure::other;
    try {
        std::rethrow_exception(error);
    } catch (const PairedDeviceFileError& fileError) {
        // Only a failed integrity check means the file was changed; the remaining kinds count as
        // unreadable.
        return fileError.kind() == PairedDeviceFileError::Kind::failedIntegrityCheck
                   ? StartFailure::devicesFileChanged
                   : StartFailure::devicesFileUnreadable;
    } catch (const HostVaultError& vaultError) {
        switch (vaultError.kind()) {
            case HostVaultError::Kind::sealKeyMissing:
                return StartFailure::devicesKeyMissing;
            // The kind alone does not decide here: a removed identity gives identityMissing,
            // another secret gives devicesKeyMissing.
            case HostVaultError::Kind::protectedItemRemoved:
                // The owner is told which secret went missing.
                return vaultError.secret() == HostSecret::identity ? StartFailure::identityMissing
                                                                   : StartFailure::devicesKeyMissing;
            case HostVaultError::Kind::identityMissing:
                return StartFailure::identityMissing;
            // Counts as a failed save, which, unlike a missing key, does not allow starting over.
            case HostVaultError::Kind::couldNotSeal:
                return StartFailure::devicesFileNotSaved;
            // These items exist but cannot be read, so they must not be reported as missing: that
            // would offer starting over where unlocking the keyring may be enough.
            case HostVaultError::Kind::unreadableIdentity:
            case HostVaultError::Kind::unreadableSealKey:
                return StartFailure::keychain;
        }
        return StartFailure::other;
    } catch (const HostStorageError& storageError) {
        switch (storageError.kind()) {
            case HostStorageError::Kind::keychain:
                return StartFailure::keychain;
            case HostStorageError::Kind::noApplicationSupportDirectory:
                return StartFailure::dataFolder;
            // Both kinds lead to a failure that allows starting over, which the keychain kind
            // above does not.
            case HostStorageError::Kind::noKeyring:
            case HostStorageError::Kind::cannotStore:
                return StartFailure::noKeyring;
            case HostStorageError::Kind::secretsFile:
                return StartFailure::secretsFileDamaged;
        }
        // A kind not listed falls back to keychain here, while the vault branch above falls back
        // to other.
        return StartFailure::keychain;
    } catch (const support::DataFolderError&) {
        // Gives the same result as noApplicationSupportDirectory above, so the owner reads the
        // same words for both.
        return StartFailure::dataFolder;
    } catch (...) {  // every other failure is one the owner cannot mend here
        return StartFailure::other;
    }
}

// The default refuses, so a new failure offers no starting over until it is listed here. At
// present devicesFileNotSaved, keychain, network, dataFolder and other end there.
bool allowsStartingOver(StartFailure failure) {
    switch (failure) {
        case StartFailure::devicesFileChanged:
        case StartFailure::devicesFileUnreadable:
        case StartFailure::devicesKeyMissing:
        case StartFailure::identityMissing:
        case StartFailure::noKeyring:
        case StartFailure::secretsFileDamaged:
            return true;
        default:
            return false;
    }
}

}  // namespace velmor::hostsystem
