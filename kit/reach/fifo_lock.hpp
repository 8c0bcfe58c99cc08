#pragma once
// A lock for the coroutines of one strand that is handed straight from its holder to the oldest waiter:
// waiters are served in arrival order and the lock is never free between two holders. Every call runs on
// the owner's strand.

#include <cstddef>
#include <deque>
#include <memory>

#include <asio/awaitable.hpp>

#include "kit/support/one_shot.hpp"

namespace velmor::reach {

class FifoLock {
public:
    asio::awaitable<void> lock() {
        if (!busy_) {
            busy_ = true;
            co_return;
        }
        auto turn = std::make_shared<support::OneShot<bool>>();
        waiters_.push_back(turn);
        co_await turn->value();
    }

    // Passes the lock to the oldest waiter (it stays taken), or frees it.
    void unlock() {
        if (!waiters_.empty()) {
            auto next = std::move(waiters_.front());
            waiters_.pop_front();
            next->resolveValue(true);
            return;
        }
        busy_ = false;
    }

    bool isBusy() const noexcept { return busy_; }
    std::size_t waiting() const noexcept { return waiters_.size(); }

private:
    bool busy_ = false;
    std::deque<std::shared_ptr<support::OneShot<bool>>> waiters_;
};

// Releases a taken FifoLock when it goes out of scope (on the owner's strand).
class FifoLockHold {
public:
    explicit FifoLockHold(FifoLock& lock) noexcept : lock_(&lock) {}
    ~FifoLockHold() {
        if (lock_) lock_->unlock();
    }
    FifoLockHold(const FifoLockHold&) = delete;
    FifoLockHold& operator=(const FifoLockHold&) = delete;
    void release() noexcept {
        if (lock_) lock_->unlock();
        lock_ = nullptr;
    }

private:
    FifoLock* lock_;
};

}  // namespace velmor::reach
