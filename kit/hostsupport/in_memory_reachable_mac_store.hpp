#pragma once
// A reachable-Mac record store in memory, for tests of the publisher and of what drives it: the account
// status is set by hand, every call is logged, and a hook run before each call can hold it or make it fail.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kit/reach/reachable_mac_cloud_store.hpp"

namespace velmor::hostsupport {

class InMemoryReachableMacStore final : public reach::ReachableMacCloudStore,
                                        public reach::ReachableMacSource {
  public:
    enum class Operation { status, save, deleteRecord, deleteAllRecords, fetch };
    struct Call {
        Operation operation;
        std::string recordName;  // empty for status and deleteAllRecords
        friend bool operator==(const Call&, const Call&) = default;
    };
    // Awaited before each call; what it throws fails the call.
    using BeforeCall = std::function<asio::awaitable<void>(Operation)>;

    asio::awaitable<reach::ReachableMacCloudStatus> status() override;
    asio::awaitable<void> save(std::string recordName, reach::ReachableMacFields fields) override;
    asio::awaitable<void> deleteRecord(std::string recordName) override;
    asio::awaitable<void> deleteAllRecords() override;
    asio::awaitable<std::optional<reach::ReachableMacFields>> fetch(std::string recordName) override;

    void setStatus(reach::ReachableMacCloudStatus status);
    void setBeforeCall(BeforeCall hook);
    std::map<std::string, reach::ReachableMacFields> records() const;
    void setRecord(std::string recordName, reach::ReachableMacFields fields);
    std::vector<Call> calls() const;
    void clearCalls();

  private:
    asio::awaitable<void> before(Operation operation, const std::string& recordName);

    mutable std::mutex mutex_;
    reach::ReachableMacCloudStatus status_ = reach::ReachableMacCloudStatus::available;
    std::map<std::string, reach::ReachableMacFields> records_;
    std::vector<Call> calls_;
    BeforeCall beforeCall_;
};

}  // namespace velmor::hostsupport
