#pragma once
// A secret store in memory, for tests of everything built on the vault: calls can be made to fail, and a
// remove can be made to reach into another store (as a login delete can also remove the protected item).

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kit/hostsupport/host_secret_store.hpp"
#include "kit/support/error.hpp"

namespace velmor::hostsupport {

// What the in-memory store throws when a call is made to fail.
class InMemorySecretStoreError : public support::Error {
  public:
    using support::Error::Error;
};

class InMemoryHostSecretStore final : public HostSecretStore {
  public:
    enum class Operation { read, add, contains, remove, replace };
    struct Call {
        Operation operation;
        HostSecret secret;
        friend bool operator==(const Call&, const Call&) = default;
    };

    std::optional<std::vector<std::uint8_t>> read(HostSecret secret) override;
    void add(std::span<const std::uint8_t> bytes, HostSecret secret) override;
    void replace(std::span<const std::uint8_t> bytes, HostSecret secret) override;
    bool contains(HostSecret secret) override;
    void remove(HostSecret secret) override;

    // Runs before every call, which fails with whatever it throws.
    void setBeforeCall(std::function<void(Operation, HostSecret)> hook);
    // Runs after every successful remove (outside the store's lock).
    void setAfterRemove(std::function<void(HostSecret)> hook);

    // The items as they stand, and direct changes that bypass the hooks and the call log.
    std::map<HostSecret, std::vector<std::uint8_t>> items() const;
    void set(HostSecret secret, std::vector<std::uint8_t> bytes);
    void erase(HostSecret secret);
    std::vector<Call> calls() const;
    void clearCalls();

  private:
    void before(Operation operation, HostSecret secret);

    mutable std::mutex mutex_;
    std::map<HostSecret, std::vector<std::uint8_t>> items_;
    std::vector<Call> calls_;
    std::function<void(Operation, HostSecret)> beforeCall_;
    std::function<void(HostSecret)> afterRemove_;
};

}  // namespace velmor::hostsupport
