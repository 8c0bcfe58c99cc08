/*
 * Loops over a channel's incoming stream and passes each chunk through the session's callbacks,
 * checking between steps whether the session was stopped or closed.
 */
#include "kit/transport/session/channel_reader.hpp"

#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/error.hpp"

namespace velmor::transport {

asio::awaitable<void> readChannel(ChannelReader reader, std::shared_ptr<ByteChannel> channel,
                                  std::shared_ptr<asio::cancellation_signal> stop) {
    auto stream = channel->incoming();
    for (;;) {
        if (reader.stopped()) co_return;
        std::optional<std::vector<std::uint8_t>> chunk;
        bool failed = false;
        try {
            // A chunk already buffered is taken without suspending; only the waiting read is tied
            // to the stop signal.
            chunk = stream.tryNext();
            if (!chunk) chunk = co_await stream.asyncNext(asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
        } catch (const support::Error&) {
            failed = true;
        } catch (const std::system_error&) {
            failed = true;
        }
        if (failed || !chunk) {
            // A stop surfaces as a system_error and sets failed, so stopped() is asked again to
            // keep it from being reported.
            if (!reader.stopped()) co_await reader.ended(failed);
            co_return;
        }
        // Reading goes on after closing, so the stream's end is still noticed.
        if (reader.closed()) continue;
        auto messages = reader.decode(*chunk);
        if (!messages) {
            co_await reader.malformed();
            continue;
        }
        for (auto& message : *messages) {
            if (reader.closed()) break;
            co_await reader.handle(std::move(message));
        }
    }
}

}  // namespace velmor::transport
