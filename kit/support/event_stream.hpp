#pragma once
// A queue of events from producers on any thread to a consumer coroutine. It keeps a bound with a drop
// rule and ends explicitly: after finish() the consumer still receives everything buffered, then an empty
// optional; after fail(error) it receives everything buffered, then the error is thrown.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/post_tracked.hpp"

namespace velmor::support {

// How a stream treats items pushed while its buffer is full.
struct Buffering {
    enum class Kind : std::uint8_t {
        unbounded,        // never drops
        bufferingOldest,  // keeps the oldest `limit` items and refuses new ones
        bufferingNewest,  // keeps the newest `limit` items, dropping the oldest
    };
    Kind kind = Kind::unbounded;
    std::size_t limit = 0;

    static constexpr Buffering unbounded() { return {Kind::unbounded, 0}; }
    static constexpr Buffering oldest(std::size_t limit) { return {Kind::bufferingOldest, limit}; }
    static constexpr Buffering newest(std::size_t limit) { return {Kind::bufferingNewest, limit}; }
    friend bool operator==(const Buffering&, const Buffering&) = default;
};

// What became of a pushed item.
enum class PushResult : std::uint8_t {
    enqueued,    // buffered or handed to a waiting consumer
    dropped,     // the stream was full: this item (oldest policy) or the oldest buffered one (newest) is gone
    terminated,  // the stream has finished; the item was discarded
};

// A handle to one shared stream: copies refer to the same queue, so the producer and the consumer each
// keep one. Thread-safe. A waiter resumes on its own executor, never on the pusher's thread.
template <class T>
class EventStream {
public:
    EventStream() : EventStream(Buffering::unbounded()) {}
    explicit EventStream(Buffering buffering) : state_(std::make_shared<State>(buffering)) {}

    // Adds an item, or hands it straight to a waiting consumer.
    PushResult push(T value) {
        std::unique_ptr<Waiter> waiter;
        PushResult result = PushResult::enqueued;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return PushResult::terminated;
            if (!state_->waiters.empty()) {
                waiter = std::move(state_->waiters.front().waiter);
                state_->waiters.pop_front();
            } else {
                const auto& b = state_->buffering;
                auto& items = state_->items;
                if (b.kind == Buffering::Kind::bufferingOldest && items.size() >= b.limit) {
                    return PushResult::dropped;
                }
                if (b.kind == Buffering::Kind::bufferingNewest && items.size() >= b.limit) {
                    result = PushResult::dropped;
                    if (b.limit == 0) return result;
                    items.pop_front();
                }
                items.push_back(std::move(value));
                return result;
            }
        }
        waiter->complete({}, std::move(value));
        return result;
    }

    // Ends the stream: later pushes are refused, buffered items are still delivered, then the end.
    void finish() { state_->finish(nullptr); }
    // Ends the stream with an error that the consumer receives after the buffered items. Ignored once
    // the stream has ended.
    void fail(std::exception_ptr error) { state_->finish(std::move(error)); }

    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    std::size_t bufferedCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // The next item without waiting: nothing when the buffer is empty (finished or not).
    std::optional<T> tryNext() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        return item;
    }

    // The next item, or an empty optional once the stream has finished and its buffer is drained; the
    // stream's error once it has failed and its buffer is drained. Cancellable through the token's
    // cancellation slot (completes with a std::system_error of asio::error::operation_aborted).
    template <class CompletionToken>
    auto asyncNext(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::exception_ptr, std::optional<T>)>(
            [state = state_](auto handler) { initiate(state, std::move(handler)); }, token);
    }

    asio::awaitable<std::optional<T>> next() {
        if (auto item = tryNext()) co_return item;
        co_return co_await asyncNext(asio::use_awaitable);
    }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete(std::exception_ptr error, std::optional<T> item) = 0;
    };

    struct PendingWaiter {
        std::uint64_t id;
        std::unique_ptr<Waiter> waiter;
    };

    struct State {
        explicit State(Buffering b) : buffering(b) {}
        ~State() {
            // The last handle is gone: nobody can push any more, so every waiter sees the end.
            for (auto& w : waiters) w.waiter->complete(error, std::nullopt);
        }

        void finish(std::exception_ptr failure) {
            std::deque<PendingWaiter> ended;
            {
                std::lock_guard lock(mutex);
                if (finished) return;
                finished = true;
                error = failure;
                ended.swap(waiters);  // waiters exist only while the buffer is empty
            }
            for (auto& w : ended) w.waiter->complete(failure, std::nullopt);
        }

        std::unique_ptr<Waiter> take(std::uint64_t id) {
            std::lock_guard lock(mutex);
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                if (it->id == id) {
                    auto w = std::move(it->waiter);
                    waiters.erase(it);
                    return w;
                }
            }
            return nullptr;
        }

        mutable std::mutex mutex;
        Buffering buffering;
        std::deque<T> items;
        std::deque<PendingWaiter> waiters;
        std::uint64_t nextWaiterId = 0;
        bool finished = false;
        std::exception_ptr error;
    };

    template <class Handler>
    struct HandlerWaiter final : Waiter {
        explicit HandlerWaiter(Handler h)
            : handler(std::move(h)),
              work(asio::prefer(asio::get_associated_executor(handler),
                                asio::execution::outstanding_work.tracked)) {}

        void complete(std::exception_ptr error, std::optional<T> item) override {
            // The error moves into the handler, so that the completing thread never holds its last reference.
            postTracked(std::move(work),
                        [h = std::move(handler), error = std::move(error), item = std::move(item)]() mutable {
                auto slot = asio::get_associated_cancellation_slot(h);
                if (slot.is_connected()) slot.clear();
                std::move(h)(std::move(error), std::move(item));
            });
        }

        Handler handler;
        decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                              asio::execution::outstanding_work.tracked)) work;
    };

    template <class Handler>
    static void initiate(const std::shared_ptr<State>& state, Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
        std::optional<T> ready;
        std::exception_ptr error;
        {
            std::lock_guard lock(state->mutex);
            if (!state->items.empty()) {
                ready.emplace(std::move(state->items.front()));
                state->items.pop_front();
            } else if (state->finished) {
                error = state->error;
            } else {
                const std::uint64_t id = state->nextWaiterId++;
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type type) {
                        if (type == asio::cancellation_type::none) return;
                        if (auto s = weak.lock()) {
                            if (auto w = s->take(id)) {
                                w->complete(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)),
                                            std::nullopt);
                            }
                        }
                    });
                }
                state->waiters.push_back({id, std::move(waiter)});
                return;
            }
        }
        waiter->complete(std::move(error), std::move(ready));
    }

    std::shared_ptr<State> state_;
};

}  // namespace velmor::support
