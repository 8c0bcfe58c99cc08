/*
 * Keeps the secrets in a map and records each call made through the store interface. Those calls
 * first pass through `before`, which logs them and runs an optional hook, and then do their work
 * under the mutex. `items`, `set` and `erase` reach the map directly, without log entry or hook,
 * so a caller can arrange and inspect contents unnoticed.
 */
#include "kit/hostsupport/in_memory_host_secret_store.hpp"

#include <string>

namespace velmor::hostsupport {

// The call is logged before the hook runs, so a hook that throws stops the operation with the
// items unchanged but the attempt still recorded.
void InMemoryHostSecretStore::before(Operation operation, HostSecret secret) {
    std::function<void(Operation, HostSecret)> hook;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({operation, secret});
        hook = beforeCall_;
    }
    // Runs on a copy and outside the lock, so the hook may itself use this store or install
    // another hook.
    if (hook) hook(operation, secret);
}

std::optional<std::vector<std::uint8_t>> InMemoryHostSecretStore::read(HostSecret secret) {
    before(Operation::read, secret);
    std::lock_guard lock(mutex_);
    const auto found = items_.find(secret);
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

void InMemoryHostSecretStore::add(std::span<const std::uint8_t> bytes, HostSecret secret) {
    before(Operation::add, secret);
    std::lock_guard lock(mutex_);
    // Checked after the hook, so an item the hook has just put in makes this `add` fail.
    if (items_.contains(secret)) {
        throw InMemorySecretStoreError("an item " + std::string(rawValue(secret)) + " exists already");
    }
    items_.emplace(secret, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void InMemoryHostSecretStore::replace(std::span<const std::uint8_t> bytes, HostSecret secret) {
    before(Operation::replace, secret);
    std::lock_guard lock(mutex_);
    items_[secret] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

bool InMemoryHostSecretStore::contains(HostSecret secret) {
    before(Operation::contains, secret);
    std::lock_guard lock(mutex_);
    return items_.contains(secret);
}

void InMemoryHostSecretStore::remove(HostSecret secret) {
    before(Operation::remove, secret);
    std::function<void(HostSecret)> hook;
    {
        std::lock_guard lock(mutex_);
        // Erasing an absent item does nothing, and the hook below runs all the same. It can, for
        // instance, erase the same secret from a second store to imitate a delete that reaches
        // both.
        items_.erase(secret);
        hook = afterRemove_;
    }
    if (hook) hook(secret);
}

// Applies from the next call on; a call that has already copied the earlier hook still runs that
// one. An empty function switches the hook off.
void InMemoryHostSecretStore::setBeforeCall(std::function<void(Operation, HostSecret)> hook) {
    std::lock_guard lock(mutex_);
    beforeCall_ = std::move(hook);
}

void InMemoryHostSecretStore::setAfterRemove(std::function<void(HostSecret)> hook) {
    std::lock_guard lock(mutex_);
    afterRemove_ = std::move(hook);
}

// Returns a copy, so later changes to the store do not show in it.
std::map<HostSecret, std::vector<std::uint8_t>> InMemoryHostSecretStore::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

// Adds or overwrites without complaint, unlike `add`.
void InMemoryHostSecretStore::set(HostSecret secret, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    items_[secret] = std::move(bytes);
}

void InMemoryHostSecretStore::erase(HostSecret secret) {
    std::lock_guard lock(mutex_);
    items_.erase(secret);
}

// In the order the calls were made, including those that threw.
std::vector<InMemoryHostSecretStore::Call> InMemoryHostSecretStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Clears the record only; items and hooks stay.
void InMemoryHostSecretStore::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace velmor::hostsupport
