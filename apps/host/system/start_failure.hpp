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
    keychain,               // the secrets cannot be read, or there is no data folder
    network,                // the host server could not listen (set by start-up, never mapped)
    other,
};

std::string_view name(StartFailure failure);

// The failure for the error that stopped start-up.
StartFailure startFailure(std::exception_ptr error);

// The four failures of the paired-devices file or the identity, after which the owner may start over with
// the file set aside.
bool allowsStartingOver(StartFailure failure);

}  // namespace velmor::hostsystem
