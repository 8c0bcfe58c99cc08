/*
 * Stands in for a cloud record store with a map, so tests can watch and disturb what a caller does
 * to it. Each store operation first goes through one shared step that logs the call and awaits the
 * hook, and only then locks the mutex and touches the map or the status. A hook that throws
 * therefore leaves the records unchanged but the call logged. The setters and getters at the end
 * skip both the log and the hook.
 */
#include "kit/hostsupport/in_memory_reachable_mac_store.hpp"

#include <system_error>

#include "kit/support/error.hpp"

namespace velmor::hostsupport {

asio::awaitable<void> InMemoryReachableMacStore::before(Operation operation, const std::string& recordName) {
    BeforeCall hook;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({operation, recordName});
        // Copied out so that the hook is awaited with the mutex released: a hook that itself calls
        // setRecord or records() would otherwise deadlock, and a suspended one would block every
        // other user of the store.
        hook = beforeCall_;
    }
    if (hook) co_await hook(operation);
}

asio::awaitable<reach::ReachableMacCloudStatus> InMemoryReachableMacStore::status() {
    co_await before(Operation::status, {});
    std::lock_guard lock(mutex_);
    co_return status_;
}

asio::awaitable<void> InMemoryReachableMacStore::save(std::string recordName,
                                                      reach::ReachableMacFields fields) {
    co_await before(Operation::save, recordName);
    std::lock_guard lock(mutex_);
    records_[recordName] = std::move(fields);
}

asio::awaitable<void> InMemoryReachableMacStore::deleteRecord(std::string recordName) {
    co_await before(Operation::deleteRecord, recordName);
    std::lock_guard lock(mutex_);
    // Erasing an absent name does nothing, so a repeated delete still succeeds.
    records_.erase(recordName);
}

asio::awaitable<void> InMemoryReachableMacStore::deleteAllRecords() {
    co_await before(Operation::deleteAllRecords, {});
    std::lock_guard lock(mutex_);
    records_.clear();
}

asio::awaitable<std::optional<reach::ReachableMacFields>> InMemoryReachableMacStore::fetch(
    std::string recordName) {
    // A fetch turns these two kinds of hook failure into the same empty answer as an absent
    // record, while the other operations let them through.
    try {
        co_await before(Operation::fetch, recordName);
    } catch (const support::Error&) {
        co_return std::nullopt;
    } catch (const std::system_error&) {
        co_return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    const auto found = records_.find(recordName);
    if (found == records_.end()) co_return std::nullopt;
    co_return found->second;
}

void InMemoryReachableMacStore::setStatus(reach::ReachableMacCloudStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void InMemoryReachableMacStore::setBeforeCall(BeforeCall hook) {
    std::lock_guard lock(mutex_);
    beforeCall_ = std::move(hook);
}

std::map<std::string, reach::ReachableMacFields> InMemoryReachableMacStore::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void InMemoryReachableMacStore::setRecord(std::string recordName, reach::ReachableMacFields fields) {
    std::lock_guard lock(mutex_);
    records_[std::move(recordName)] = std::move(fields);
}

std::vector<InMemoryReachableMacStore::Call> InMemoryReachableMacStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void InMemoryReachableMacStore::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace velmor::hostsupport
