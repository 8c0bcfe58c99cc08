/*
 * Builds the storage errors through named factories, as the constructor is private; equality looks
 * at kind and code, so differing message texts still compare equal.
 */
#include "apps/host/system/host_storage_error.hpp"

namespace velmor::hostsystem {

HostStorageError HostStorageError::keychain(std::int32_t code, const std::string& detail) {
    return HostStorageError(Kind::keychain, code,
                            "keyring: " + detail + " (code " + std::to_string(code) + ")");
}

HostStorageError HostStorageError::noApplicationSupportDirectory() {
    return HostStorageError(Kind::noApplicationSupportDirectory, 0, "no data folder could be found");
}

}  // namespace velmor::hostsystem
