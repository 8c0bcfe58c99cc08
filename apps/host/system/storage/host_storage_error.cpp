/*
 * Named constructors that pair each failure kind with a code and a message, the constructor itself
 * being private. Most pass the detail on unchanged.
 */
#include "apps/host/system/storage/host_storage_error.hpp"

namespace velmor::hostsystem {

// The code is also put in the text: detail "x" with code 5 reads "keyring: x (code 5)".
HostStorageError HostStorageError::keychain(std::int32_t code, const std::string& detail) {
    return HostStorageError(Kind::keychain, code,
                            "keyring: " + detail + " (code " + std::to_string(code) + ")");
}

HostStorageError HostStorageError::noApplicationSupportDirectory() {
    return HostStorageError(Kind::noApplicationSupportDirectory, 0, "no data folder could be found");
}

// Shares its kind with noApplicationSupportDirectory, so callers that go by kind() treat both
// alike; the code and the text tell them apart.
HostStorageError HostStorageError::dataFolderUnusable(std::int32_t code, const std::string& detail) {
    return HostStorageError(Kind::noApplicationSupportDirectory, code, detail);
}

HostStorageError HostStorageError::noKeyring(std::int32_t code, const std::string& detail) {
    return HostStorageError(Kind::noKeyring, code, detail);
}

HostStorageError HostStorageError::secretsFile(std::int32_t code, const std::string& detail) {
    return HostStorageError(Kind::secretsFile, code, detail);
}

HostStorageError HostStorageError::cannotStore(std::int32_t code, const std::string& detail) {
    return HostStorageError(Kind::cannotStore, code, detail);
}

}  // namespace velmor::hostsystem
