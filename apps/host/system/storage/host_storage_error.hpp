#pragma once
// Why the host's secret storage could not be used.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "kit/support/error.hpp"

namespace velmor::hostsystem {

class HostStorageError : public support::Error {
  public:
    enum class Kind : std::uint8_t {
        keychain,                       // a keyring call failed; code() says how
        noApplicationSupportDirectory,  // no data folder could be found, or it cannot be used
        noKeyring,                      // no keyring answers, and the secrets the paired devices need are in one
        secretsFile,                    // the secrets file cannot be read, or it is damaged
        cannotStore,                    // the keyring answers but cannot keep the host's items
    };

    // `code` is the GError's code of a Secret Service call, or the errno of a file call; `detail` says what
    // failed (never a secret).
    static HostStorageError keychain(std::int32_t code, const std::string& detail);
    static HostStorageError noApplicationSupportDirectory();
    // The data folder is there but cannot be used (a save into it failed); `detail` names it.
    static HostStorageError dataFolderUnusable(std::int32_t code, const std::string& detail);
    static HostStorageError noKeyring(std::int32_t code, const std::string& detail);
    static HostStorageError secretsFile(std::int32_t code, const std::string& detail);
    static HostStorageError cannotStore(std::int32_t code, const std::string& detail);

    Kind kind() const noexcept { return kind_; }
    std::int32_t code() const noexcept { return code_; }

    friend bool operator==(const HostStorageError& a, const HostStorageError& b) noexcept {
        return a.kind_ == b.kind_ && a.code_ == b.code_;
    }

  private:
    HostStorageError(Kind kind, std::int32_t code, const std::string& what)
        : support::Error(what), kind_(kind), code_(code) {}

    Kind kind_;
    std::int32_t code_;
};

}  // namespace velmor::hostsystem
