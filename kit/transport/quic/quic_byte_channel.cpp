/*
 * Wraps the engine's callback reads and writes as awaitables and builds a byte channel on them.
 * make starts pump on the connection's executor, where it moves chunks into incoming_ until the
 * peer ends, the stream fails or the channel is aborted; sends hop to the same executor. The two
 * sides share aborted_, guarded by mutex_, which abort sets at once before posting the engine
 * work.
 */
#include "kit/transport/quic/quic_byte_channel.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::transport::quic {

namespace {

// Wrapped in a struct because asio's use_awaitable turns a leading error_code argument into an
// exception, while callers here want to inspect it.
struct WriteResult {
    std::error_code ec;
};

}  // namespace

asio::awaitable<std::error_code> writeToStream(std::shared_ptr<QuicConnection> connection, std::int64_t id,
                                               std::vector<std::uint8_t> bytes, bool fin) {
    QuicConnection* raw = connection.get();
    // `bytes` can be captured by reference as it lives in this frame, which stays suspended until
    // the write completes.
    const auto r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WriteResult)>(
        [raw, id, &bytes, fin](auto handler) {
            auto* connection = raw;
            // The awaitable's handler can only be moved; behind a shared_ptr the callback holding
            // it can be copied.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            connection->asyncWrite(id, std::move(bytes), fin,
                                   [h](std::error_code ec) { std::move (*h)(WriteResult{ec}); });
        },
        asio::use_awaitable);
    co_return r.ec;
}

asio::awaitable<ReadResult> readFromStream(std::shared_ptr<QuicConnection> connection, std::int64_t id,
                                           std::size_t max) {
    // The initiation holds no owning pointer: this frame's reference keeps the connection alive, and
    // g++ 12 may destroy an initiation object passed into a coroutine twice.
    QuicConnection* raw = connection.get();
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ReadResult)>(
        [raw, id, max](auto handler) {
            auto* connection = raw;
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            connection->asyncRead(id, max, [h](std::error_code ec, std::vector<std::uint8_t> bytes, bool fin) {
                std::move (*h)(ReadResult{ec, std::move(bytes), fin});
            });
        },
        asio::use_awaitable);
}

QUICByteChannel::QUICByteChannel(std::shared_ptr<QuicConnection> connection, std::int64_t streamId,
                                 std::function<void()> onPeerEnd)
    : connection_(std::move(connection)),
      streamId_(streamId),
      onPeerEnd_(std::move(onPeerEnd)),
      backoff_(connection_->executor()) {}

std::shared_ptr<QUICByteChannel> QUICByteChannel::make(std::shared_ptr<QuicConnection> connection,
                                                       std::int64_t streamId, std::function<void()> onPeerEnd) {
    auto channel = std::make_shared<QUICByteChannel>(std::move(connection), streamId, std::move(onPeerEnd));
    // Started here, not in the constructor, because the lambda needs an owning pointer to keep the
    // channel alive while pump runs.
    asio::co_spawn(channel->connection_->executor(), [channel]() { return channel->pump(); }, asio::detached);
    return channel;
}

bool QUICByteChannel::isAborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

void QUICByteChannel::peerEnded() {
    {
        std::lock_guard lock(mutex_);
        // Lets the callback run once only; it is called after the lock is released, so it may use
        // the channel.
        if (ended_) return;
        ended_ = true;
    }
    if (onPeerEnd_) onPeerEnd_();
}

asio::awaitable<void> QUICByteChannel::pump() {
    for (;;) {
        if (isAborted()) break;
        auto r = co_await readFromStream(connection_, streamId_, maxChunk);
        // An abort ends incoming normally and does not report a peer end, unlike the failure
        // below.
        if (r.ec == quic_errors::aborted() || isAborted()) break;
        if (r.ec) {
            peerEnded();
            incoming_.fail(std::make_exception_ptr(std::system_error(r.ec, "QUIC stream failed")));
            co_return;
        }
        // The last read can carry both bytes and the end, so the bytes are delivered before the
        // end is handled.
        if (!r.bytes.empty()) incoming_.push(std::move(r.bytes));
        if (r.fin) {
            peerEnded();
            break;
        }
        // A reader that falls behind stops the stream here: unread bytes stay with the peer.
        auto pause = std::chrono::milliseconds(1);
        // Reading goes on only below 4 waiting chunks, so at most 4 * 65536 = 262144 bytes are
        // buffered. The waits run 1, 2, 4, 8, 16, then 20 ms each.
        while (incoming_.bufferedCount() >= maxWaitingChunks && !isAborted()) {
            backoff_.expires_after(pause);
            co_await backoff_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));  // cancelled: aborted
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    }
    incoming_.finish();
}

void QUICByteChannel::abort() {
    {
        std::lock_guard lock(mutex_);
        if (aborted_) return;
        aborted_ = true;
    }
    incoming_.finish();
    // The timer and the stream belong to the connection's strand, while abort may be called
    // elsewhere. aborted_ is already set, so a pump woken by the cancel sees it and stops.
    asio::post(connection_->executor(), [self = shared_from_this()] {
        self->backoff_.cancel();
        self->connection_->abortStream(self->streamId_);
    });
}

asio::awaitable<void> QUICByteChannel::sendOnStrand(std::vector<std::uint8_t> bytes) {
    // Checked again because an abort may come between the check in send and this coroutine's
    // start.
    if (isAborted()) throw TransportError();
    const auto ec = co_await writeToStream(connection_, streamId_, std::move(bytes), false);
    // A write error that coincides with an abort is reported as the abort, not as a failed link.
    if (ec == quic_errors::aborted() || (ec && isAborted())) throw TransportError();
    if (ec) throw std::system_error(ec, "QUIC send failed");
}

asio::awaitable<void> QUICByteChannel::send(std::vector<std::uint8_t> bytes) {
    // Comes before the abort check, so an empty send succeeds even on an aborted channel.
    if (bytes.empty()) co_return;
    if (isAborted()) throw TransportError();
    // Runs to completion on the connection's strand whatever becomes of the caller.
    co_await asio::co_spawn(connection_->executor(), sendOnStrand(std::move(bytes)), asio::use_awaitable);
}

}  // namespace velmor::transport::quic
