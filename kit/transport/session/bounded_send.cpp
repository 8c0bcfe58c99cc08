#include "kit/transport/session/bounded_send.hpp"

#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "kit/support/error.hpp"

namespace velmor::transport {

asio::awaitable<bool> BoundedSend::send(std::vector<std::uint8_t> bytes, std::shared_ptr<ByteChannel> channel,
                                        std::chrono::nanoseconds within, support::Sleep sleep) {
    auto executor = co_await asio::this_coro::executor;
    // The first of the two tasks to push decides; the caller reads exactly one outcome.
    support::EventStream<bool> outcome(support::Buffering::oldest(1));
    auto stopTimer = std::make_shared<asio::cancellation_signal>();

    asio::co_spawn(
        executor,
        // Holds the signal too: the spawned task's cancellation slot lives in it until the task ends.
        [outcome, stopTimer, sleep = std::move(sleep), within]() mutable -> asio::awaitable<void> {
            try {
                co_await sleep(within);
            } catch (const std::system_error&) {
                co_return;  // stopped because the send finished first
            }
            outcome.push(false);
        },
        asio::bind_cancellation_slot(stopTimer->slot(), asio::detached));

    asio::co_spawn(
        executor,
        [outcome, stopTimer, channel = std::move(channel), bytes = std::move(bytes)]() mutable
        -> asio::awaitable<void> {
            bool sent = true;
            try {
                co_await channel->send(std::move(bytes));
            } catch (const support::Error&) {
                sent = false;
            } catch (const std::system_error&) {
                sent = false;
            }
            stopTimer->emit(asio::cancellation_type::terminal);
            outcome.push(sent);
        },
        asio::detached);

    const auto result = co_await outcome.next();
    co_return result.value_or(false);
}

}  // namespace velmor::transport
