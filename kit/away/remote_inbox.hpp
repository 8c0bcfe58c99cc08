#pragma once
// The dial's waiting room for datagrams from the rendezvous endpoints. A waiter registers a match test
// and a time limit; each delivered datagram goes to the oldest waiter that matches it, or is dropped.
// Thread-safe: deliveries come from the front's strand, waiters from the dial's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <asio/awaitable.hpp>

#include "kit/away/remote_types.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::away {

class RemoteInbox : public std::enable_shared_from_this<RemoteInbox> {
public:
    using Match = std::function<bool(const RemoteDatagram&)>;

    static std::shared_ptr<RemoteInbox> make(support::Sleep sleep = support::sleepContinuous);

    // Waits at most `within` for a datagram the test matches. The waiter is in place before `registration`
    // runs (typically the send the answer is awaited for), so no answer can come before it. Cancelling
    // the awaiting coroutine gives nothing; a waiter cancelled before its registration never runs it.
    asio::awaitable<std::optional<RemoteDatagram>> next(std::chrono::nanoseconds within, Match matches,
                                                        std::function<void()> registration);
    // Any thread. The match tests run under the inbox's lock: they must be short and never call back.
    void deliver(RemoteDatagram datagram);

    explicit RemoteInbox(support::Sleep sleep) : sleep_(std::move(sleep)) {}

private:
    struct Waiter {
        Match matches;
        std::function<void(std::optional<RemoteDatagram>)> resume;
    };
    void cancel(std::uint64_t id);

    support::Sleep sleep_;
    std::mutex mutex_;
    std::map<std::uint64_t, Waiter> waiters_;
    std::set<std::uint64_t> starting_;
    std::set<std::uint64_t> over_;
    std::uint64_t nextID_ = 0;
};

}  // namespace velmor::away
