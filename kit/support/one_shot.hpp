#pragma once
// A single-use hand-over of one result (a value or an exception) from whichever producer comes first to
// the one waiter, across threads: resolving never runs the waiter inline, it resumes on its own executor.
// A result may come before anyone waits. Later results are ignored; a second wait is refused.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::support {

template <class T>
class OneShot {
public:
    using Result = std::variant<T, std::exception_ptr>;

    // True when this call settled it.
    bool resolve(Result result) {
        std::function<void(Result)> waiter;
        {
            std::lock_guard lock(mutex_);
            if (stage_ != Stage::waiting) return false;
            if (waiter_) {
                stage_ = Stage::delivered;
                waiter = std::move(waiter_);
                waiter_ = nullptr;
            } else {
                stage_ = Stage::resolved;
                result_.emplace(std::move(result));
                return true;
            }
        }
        waiter(std::move(result));
        return true;
    }
    bool resolveError(std::exception_ptr e) { return resolve(Result(std::in_place_index<1>, std::move(e))); }
    bool resolveValue(T value) { return resolve(Result(std::in_place_index<0>, std::move(value))); }

    bool isSettled() const {
        std::lock_guard lock(mutex_);
        return stage_ != Stage::waiting;
    }

    // Called (once, on the cancelling thread) when the coroutine parked in value() is cancelled; the wait
    // still ends only with a result, which the handler normally gives. Without one, cancelling the waiter
    // does not end the wait. Set it before waiting.
    void setCancelHandler(std::function<void()> handler) {
        std::lock_guard lock(mutex_);
        cancelHandler_ = std::move(handler);
    }

    // The value, or throws the error; a second call throws operation_aborted.
    asio::awaitable<T> value() {
        auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
            [this](auto handler) {
                auto ex = asio::get_associated_executor(handler);
                auto slot = asio::get_associated_cancellation_slot(handler);
                bool hooks = false;
                {
                    std::lock_guard lock(mutex_);
                    hooks = cancelHandler_ && slot.is_connected() && stage_ == Stage::waiting;
                }
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                auto deliver = [h, ex, slot, hooks](Result r) mutable {
                    asio::post(ex, [h, slot, hooks, r = std::move(r)]() mutable {
                        if (hooks) slot.clear();
                        std::move(*h)(std::move(r));
                    });
                };
                if (hooks) slot.assign([this](asio::cancellation_type) { cancelled(); });
                std::optional<Result> ready;
                {
                    std::lock_guard lock(mutex_);
                    if (stage_ == Stage::waiting) {
                        waiter_ = deliver;
                        return;
                    }
                    if (stage_ == Stage::resolved) {
                        ready = std::move(result_);
                        result_.reset();
                    } else {
                        ready.emplace(std::in_place_index<1>,
                                      std::make_exception_ptr(std::system_error(asio::error::operation_aborted)));
                    }
                    stage_ = Stage::delivered;
                }
                deliver(std::move(*ready));
            },
            asio::use_awaitable);
        if (result.index() == 1) std::rethrow_exception(std::get<1>(result));
        co_return std::move(std::get<0>(result));
    }

private:
    void cancelled() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            handler = std::exchange(cancelHandler_, nullptr);
        }
        if (handler) handler();
    }

    enum class Stage { waiting, resolved, delivered };
    mutable std::mutex mutex_;
    Stage stage_ = Stage::waiting;
    std::optional<Result> result_;
    std::function<void(Result)> waiter_;
    std::function<void()> cancelHandler_;
};

}  // namespace velmor::support
