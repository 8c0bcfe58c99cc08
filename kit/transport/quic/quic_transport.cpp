/*
 * Wraps one QUIC connection as a control and an input channel and closes it in stages. close()
 * records the reason, cuts off the channels, runs the handler and then either fires released_ at
 * once or leaves a detached linger to do so. Three signals carry this state: controlEnded_ and
 * peerGone_ decide whether a goodbye is worth sending, and released_ tells the creator it may let
 * the connection go.
 */
#include "kit/transport/quic/quic_transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::transport::quic {

QUICTransport::QUICTransport(Parts parts)
    : connection_(std::move(parts.connection)),
      controlEnded_(std::make_shared<Signal>()),
      peerGone_(parts.peerGone ? parts.peerGone : std::make_shared<Signal>()),
      released_(parts.released ? parts.released : std::make_shared<Signal>()),
      closeLinger_(parts.closeLinger),
      remotePort_(parts.remotePort),
      remoteInterface_(std::move(parts.remoteInterface)),
      remoteAddress_(parts.remoteAddress) {
    // The callback holds the signal and not this transport, so the channel does not point back to
    // its owner.
    controlChannel_ = QUICByteChannel::make(connection_, parts.controlStream, [ended = controlEnded_] { ended->fire(); });
    inputChannel_ = QUICByteChannel::make(connection_, parts.inputStream, nullptr);
}

std::shared_ptr<QUICTransport> QUICTransport::make(Parts parts) { return std::make_shared<QUICTransport>(std::move(parts)); }

QUICTransport::~QUICTransport() {
    // Dropped without a close: the creator may let the connection go at once.
    released_->fire();
}

std::optional<IPAddress> QUICTransport::remoteAddress() const {
    std::lock_guard lock(stateMutex_);
    return remoteAddress_;
}

std::optional<TransportCloseReason> QUICTransport::closeReason() const {
    std::lock_guard lock(stateMutex_);
    return closeReason_;
}

std::optional<IPAddress> QUICTransport::sourceAddress() const {
    std::lock_guard lock(stateMutex_);
    // A relayed peer's public address takes precedence over the address the connection itself
    // reports.
    return relayedSource_ ? relayedSource_ : remoteAddress_;
}

void QUICTransport::setRelayedSource(const IPAddress& address) {
    std::lock_guard lock(stateMutex_);
    relayedSource_ = address;
}

void QUICTransport::setRemoteAddress(const IPAddress& address) {
    std::lock_guard lock(stateMutex_);
    remoteAddress_ = address;
}

void QUICTransport::setOnClose(OnClose handler) {
    std::lock_guard lock(onCloseMutex_);
    onClose_ = std::move(handler);
}

namespace {

// The end of both streams, written straight on the connection (the channels are cut off by now).
asio::awaitable<void> farewell(std::shared_ptr<QuicConnection> connection, std::int64_t control, std::int64_t input) {
    co_await writeToStream(connection, control, {}, true);
    co_await writeToStream(connection, input, {}, true);
}

// Says goodbye on both streams and holds the connection until the peer leaves or the linger passes.
asio::awaitable<void> linger(std::shared_ptr<QuicConnection> connection, std::int64_t control, std::int64_t input,
                             std::shared_ptr<Signal> peerGone, std::shared_ptr<Signal> released,
                             std::chrono::nanoseconds lingerFor) {
    auto ex = connection->executor();
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_after(lingerFor);
    // Timeout and departure share one signal, so a fired peerGone does not prove that the peer
    // left. Cancelling the timer later also runs this handler, where firing again has no effect.
    timer->async_wait([peerGone](std::error_code) { peerGone->fire(); });
    // Spawned and not awaited, so a write that stalls cannot stretch the linger.
    asio::co_spawn(ex, farewell(connection, control, input), asio::detached);
    co_await peerGone->wait(asio::use_awaitable);
    timer->cancel();
    released->fire();
}

}  // namespace

asio::awaitable<void> QUICTransport::close(TransportCloseReason reason) {
    {
        std::lock_guard lock(stateMutex_);
        // Under the lock, just one of several concurrent calls gets past this point, and its
        // reason stays.
        if (closeReason_) co_return;
        closeReason_ = reason;
    }
    controlChannel_->abort();
    inputChannel_->abort();
    OnClose handler;
    {
        std::lock_guard lock(onCloseMutex_);
        // Copied under the lock and called outside it, so the handler may call setOnClose()
        // without deadlock.
        handler = onClose_;
    }
    if (handler) handler(*this);
    // Nobody is left to read a goodbye, so the linger is skipped.
    if (controlEnded_->hasFired() || peerGone_->hasFired()) {
        released_->fire();
        co_return;
    }
    // The coroutine receives copies and not this transport, so it can outlive it. Dropping the
    // transport during the linger fires released_ early, through the destructor.
    asio::co_spawn(connection_->executor(),
                   linger(connection_, controlChannel_->streamId(), inputChannel_->streamId(), peerGone_, released_,
                          closeLinger_),
                   asio::detached);
}

asio::awaitable<void> QUICTransport::letGo() {
    // The local copy keeps the signal alive if the transport is destroyed during the wait; its
    // destructor then ends the wait.
    auto released = released_;
    co_await released->wait(asio::use_awaitable);
}

}  // namespace velmor::transport::quic
