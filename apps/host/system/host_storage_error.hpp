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
        keychain,                       // a keyring (or the secrets file) call failed; code() says how
        noApplicationSupportDirectory,  // no data folder could be found
    };

    // `code` is the GError's code of a Secret Service call, or the errno of a file call; `detail` says what
    // failed (never a secret).
    static HostStorageError keychain(std::int32_t code, const std::string& detail);
    static HostStorageError noApplicationSupportDirectory();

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
