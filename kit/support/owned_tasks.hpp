#pragma once
// The coroutines one owner spawns and must see ended before it goes (the owner rule, actor_call.hpp).
// Each task runs with a cancellation signal of its own; cancel() ends their waits at once, ended()
// returns once none of them runs any more. Usable from any thread: a task's signal is only ever emitted
// on the executor the task runs on (a strand, or a context with one thread), and its signal lives as
// long as the task, so that the set may go before the tasks have ended.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "kit/support/one_shot.hpp"

namespace velmor::support {

class OwnedTasks {
public:
    OwnedTasks() = default;
    // Cancels what still runs; the tasks end on their executors afterwards.
    ~OwnedTasks() { cancel(); }
    OwnedTasks(const OwnedTasks&) = delete;
    OwnedTasks& operator=(const OwnedTasks&) = delete;

    // Starts `task` on `executor`. A task spawned after cancel() runs as any other.
    void spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        std::uint64_t id = 0;
        {
            std::lock_guard lock(state_->mutex);
            id = ++state_->serial;
            state_->running.emplace(id, Running{executor, signal});
        }
        asio::co_spawn(executor, std::move(task),
                       asio::bind_cancellation_slot(signal->slot(), [state = state_, id, signal](std::exception_ptr) {
                           state->finished(id);
                       }));
    }

    // Ends the waits of every running task (`terminal` cancellation) and returns at once.
    void cancel() { State::cancel(state_); }

    // Returns once no task runs; at once when none does. Cancelling the waiter cancels the tasks, and the
    // wait still ends only once they have.
    asio::awaitable<void> ended() {
        auto shot = std::make_shared<OneShot<bool>>();
        shot->setCancelHandler([weak = std::weak_ptr<State>(state_)] {
            if (const auto state = weak.lock()) State::cancel(state);
        });
        {
            std::lock_guard lock(state_->mutex);
            if (state_->running.empty()) shot->resolveValue(true);
            else state_->endWaiters.push_back(shot);
        }
        co_await shot->value();
    }

    // Cancels every running task and returns once all have ended.
    asio::awaitable<void> stop() {
        cancel();
        co_await ended();
    }

    std::size_t running() const {
        std::lock_guard lock(state_->mutex);
        return state_->running.size();
    }

private:
    struct Running {
        asio::any_io_executor executor;
        std::shared_ptr<asio::cancellation_signal> signal;
    };
    struct State {
        static void cancel(const std::shared_ptr<State>& state) {
            std::vector<std::pair<std::uint64_t, Running>> running;
            {
                std::lock_guard lock(state->mutex);
                running.assign(state->running.begin(), state->running.end());
            }
            for (const auto& entry : running) {
                asio::post(entry.second.executor, [state, id = entry.first, signal = entry.second.signal] {
                    if (state->isRunning(id)) signal->emit(asio::cancellation_type::terminal);
                });
            }
        }
        bool isRunning(std::uint64_t id) {
            std::lock_guard lock(mutex);
            return running.contains(id);
        }
        void finished(std::uint64_t id) {
            std::vector<std::shared_ptr<OneShot<bool>>> waiters;
            {
                std::lock_guard lock(mutex);
                running.erase(id);
                if (running.empty()) waiters = std::exchange(endWaiters, {});
            }
            for (auto& waiter : waiters) waiter->resolveValue(true);
        }

        mutable std::mutex mutex;
        std::uint64_t serial = 0;
        std::map<std::uint64_t, Running> running;
        std::vector<std::shared_ptr<OneShot<bool>>> endWaiters;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmor::support
