#pragma once
// Why start-up failed, in the kinds the owner is shown.

#include <cstdint>
#include <exception>
#include <string_view>

namespace velmor::hostsystem {

enum class StartFailure : std::uint8_t {
    devicesFileChanged,     // the paired-devices file failed its integrity check
    devicesFileUnreadable,  // the paired-devices file cannot be decoded
    devicesKeyMissing,      // the key that seals the paired-devices file is missing
    identityMissing,        // the host identity is missing while devices are paired
    devicesFileNotSaved,    // the file could not be saved again under the current key
    keychain,               // the keyring answered but its items cannot be read
    network,                // the host server could not listen (set by start-up, never mapped)
    other,
    noKeyring,              // no keyring answers, and the secrets the paired devices need are in one
    secretsFileDamaged,     // the secrets file (kept when no keyring answers) cannot be read
    dataFolder,             // the data folder cannot be found or used (not a folder, not writable)
};

std::string_view name(StartFailure failure);

// What the owner reads of a failure, the same on the popover's card and on the terminal.
struct StartFailureWords {
    const char* title;
    const char* explanation;
    bool isFileFailure;  // about the paired-devices file, which the card shows and reveals
    bool startsOver;     // the owner may start over with no paired devices
};
StartFailureWords words(StartFailure failure);

// The failure for the error that stopped start-up.
StartFailure startFailure(std::exception_ptr error);

// The failures of the paired-devices file, the identity or the secrets they need, after which the owner may
// start over with the file set aside (and a damaged secrets file with it).
bool allowsStartingOver(StartFailure failure);

}  // namespace velmor::hostsystem
