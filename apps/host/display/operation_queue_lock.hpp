#pragma once
// A first-in-first-out turn for long asynchronous operations: acquire() resumes callers strictly in the order
// they asked, each on its own executor; release() hands the turn to the oldest waiter. No time-out, no
// cancellation.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::hostdisplay {

class OperationQueueLock {
  public:
    asio::awaitable<void> acquire() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto resume = [shared] {
                    auto executor = asio::get_associated_executor(*shared);
                    asio::post(executor, std::move(*shared));
                };
                {
                    std::lock_guard lock(mutex_);
                    if (isHeld_) {
                        waiting_.push_back(std::move(resume));
                        return;
                    }
                    isHeld_ = true;
                }
                resume();
            },
            asio::use_awaitable);
    }

    void release() {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                isHeld_ = false;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        next();
    }

    bool isHeld() const {
        std::lock_guard lock(mutex_);
        return isHeld_;
    }

  private:
    mutable std::mutex mutex_;
    bool isHeld_ = false;
    std::deque<std::function<void()>> waiting_;
};

}  // namespace velmor::hostdisplay
