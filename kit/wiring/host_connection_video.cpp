// The video half of the host connection: the gate that holds the connection's flow socket, and the
// sender that the socket and the application's frames feed once the session is authenticated.
#include <exception>

#include "kit/support/actor_call.hpp"
#include "kit/transport/videoflow/video_flow_host_socket.hpp"
#include "kit/video/video_sender.hpp"
#include "kit/wiring/host_connection.hpp"

namespace velmor::transport::wiring {

using support::onStrand;

using protocol::Message;

namespace {

// The limits of every connection's video socket; only the peer time-out is configurable.
videoflow::VideoFlowHostLimits videoLimits(std::chrono::nanoseconds peerTimeout) {
    videoflow::VideoFlowHostLimits limits;
    limits.maxPendingSources = 8;
    limits.maxPendingPerSource = 4;
    limits.minPendingAge = std::chrono::milliseconds(100);
    limits.maxFailuresPerSource = 3;
    limits.pendingIdleTimeout = std::chrono::seconds(5);
    // The cast truncates to the flow clock's tick.
    limits.peerTimeout = std::chrono::duration_cast<videoflow::FlowClock::duration>(peerTimeout);
    limits.maxOutstandingChallenges = 8;
    return limits;
}

}  // namespace

std::string_view name(HostVideoFailure failure) noexcept {
    switch (failure) {
        case HostVideoFailure::socketFailed:
            return "socketFailed";
        case HostVideoFailure::invalidConfiguration:
            return "invalidConfiguration";
        case HostVideoFailure::offerNotSent:
            return "offerNotSent";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

// ---- gate ---------------------------------------------------------------------------------------------------

bool HostVideoGate::install(std::shared_ptr<videoflow::VideoFlowHostSocket> socket) {
    // Checking isShut_ under the same lock as shut() settles a race between the two: a socket that
    // comes too late is refused, and the caller still has to close it.
    std::lock_guard lock(mutex_);
    if (isShut_ || socket_) return false;
    socket_ = std::move(socket);
    return true;
}

void HostVideoGate::shut() {
    // The socket is moved out under the lock and closed after the lock is released, so close()
    // never runs with the mutex held. isShut_ is set even when there is no socket, which stops an
    // install still under way; a second call finds nothing to close.
    std::shared_ptr<videoflow::VideoFlowHostSocket> socket;
    {
        std::lock_guard lock(mutex_);
        isShut_ = true;
        socket = std::move(socket_);
        socket_.reset();
    }
    if (socket) socket->close();
}

bool HostVideoGate::isShut() const {
    std::lock_guard lock(mutex_);
    return isShut_;
}

std::shared_ptr<videoflow::VideoFlowHostSocket> HostVideoGate::socket() const {
    std::lock_guard lock(mutex_);
    return socket_;
}

void HostVideoGate::send(std::span<const std::uint8_t> datagram, const DatagramPath& path) const {
    // Only the pointer is copied under the lock. A shut() during the send can close the socket,
    // but the object lives until this call returns.
    const auto s = socket();
    if (!s) return;
    if (!path) {
        s->send(datagram);
        return;
    }
    // The path may return several datagrams, or none, in which case this one is dropped.
    for (const auto& replacement : path(datagram)) s->send(replacement);
}

// ---- video --------------------------------------------------------------------------------------------------

asio::awaitable<void> HostConnection::startVideo() {
    // The order is socket, gate, sender, then the offer to the device. A shut gate refuses video
    // for good, so a connection whose video has stopped cannot start it again.
    if (!configuration_.isVideoEnabled || sender_ || gate_->isShut()) co_return;
    std::shared_ptr<videoflow::VideoFlowHostSocket> socket;
    try {
        // The socket's address callback holds the transport weakly, so the socket does not prolong
        // its life; once the transport is gone the callback gives no address. The policy is copied
        // for the same independence from this object.
        std::weak_ptr<Transport> weakTransport = transport_;
        const AddressPolicy policy = configuration_.session.addressPolicy;
        socket = videoflow::VideoFlowHostSocket::open(
            strand_.get_inner_executor(), configuration_.videoPort, configuration_.videoLocalAddress,
            videoLimits(configuration_.videoPeerTimeout),
            [weakTransport]() -> std::optional<IPAddress> {
                if (auto t = weakTransport.lock()) return t->remoteAddress();
                return std::nullopt;
            },
            [policy](const IPAddress& a) { return policy.allows(a); }, configuration_.videoClock);
    } catch (const std::exception&) {
        emit(HostConnectionEvent::videoFailed(HostVideoFailure::socketFailed));
        co_return;
    }
    // The gate can be shut from another executor after the check at the top. The new socket then
    // belongs to nobody else and is closed here, without an event.
    if (!gate_->install(socket)) {
        socket->close();
        co_return;
    }
    const auto offer = socket->offer();
    std::shared_ptr<video::VideoSender> sender;
    try {
        // The datagram function holds the gate rather than the connection, so the sender does not
        // keep the connection alive, and datagrams emitted after shut() are dropped.
        sender = video::VideoSender::create(
            strand_.get_inner_executor(), offer, configuration_.video,
            [gate = gate_, path = configuration_.datagramPath](std::span<const std::uint8_t> datagram) {
                gate->send(datagram, path);
            });
    } catch (const std::exception&) {
        // sender_ is still empty here, so shutting the gate is all the cleanup needed, and
        // videoFailed comes without a videoStopped.
        gate_->shut();
        emit(HostConnectionEvent::videoFailed(HostVideoFailure::invalidConfiguration));
        co_return;
    }
    // Set before the first await, so that calls running on the strand meanwhile, such as
    // setVideoPicture(), reach this sender and a second startVideo() returns early.
    sender_ = sender;
    flowID_ = offer.flowID;
    // Sound settings and a picture may have arrived before there was a sender; they are handed
    // over before the offer goes out.
    co_await sender->setSendsSound(soundSettings_ && soundSettings_->playsOnDevice);
    if (picture_) co_await sender->setPicture(picture_->width, picture_->height, picture_->maximumFramesPerSecond);
    // Remembered in a flag because co_await is not allowed inside a catch handler.
    bool sent = false;
    try {
        Message message(offer);
        co_await session_->send(std::move(message));
        sent = true;
    } catch (const SessionError&) {
    }
    if (sent) {
        emit(HostConnectionEvent::videoOffered(offer.port));
    } else {
        // This emits videoStopped if the sender is still in place, and videoFailed follows it.
        co_await stopVideo();
        emit(HostConnectionEvent::videoFailed(HostVideoFailure::offerNotSent));
    }
}

asio::awaitable<void> HostConnection::stopVideo() {
    // The gate goes first, so nothing the sender emits while it is stopping reaches the network.
    gate_->shut();
    if (!sender_) co_return;
    // Emptying sender_ before the await makes an overlapping call return above, so videoStopped is
    // emitted once for a sender.
    auto sender = std::move(sender_);
    sender_.reset();
    clientIsReady_ = false;
    co_await sender->stop();
    emit(HostConnectionEvent::videoStopped());
}

bool HostConnection::isVideoReadyNow() const {
    // Ready takes three things: a sender, the client's readiness, and a socket that knows its
    // peer's address.
    if (!sender_ || !clientIsReady_) return false;
    const auto socket = gate_->socket();
    return socket && socket->peerAddress().has_value();
}

asio::awaitable<bool> HostConnection::isVideoReady() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<bool> {
        co_return c->isVideoReadyNow();
    }(shared_from_this()));
}

asio::awaitable<bool> HostConnection::sendFrame(video::EncodedFrame frame) {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c, video::EncodedFrame f) -> asio::awaitable<bool> {
        if (!c->isVideoReadyNow()) co_return false;
        // Held locally because stopVideo() may empty sender_ during the await.
        auto sender = c->sender_;
        co_return co_await sender->send(std::move(f));
    }(shared_from_this(), std::move(frame)));
}

asio::awaitable<bool> HostConnection::needsKeyframe() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<bool> {
        if (auto s = c->sender_) co_return co_await s->needsKeyframe();
        // Without a sender no frame has gone out yet, so the next one has to be a keyframe.
        co_return true;
    }(shared_from_this()));
}

asio::awaitable<video::FrameAnswer> HostConnection::offerFrame(video::EncodedFrame frame, bool takesDelta) {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c, video::EncodedFrame f,
                                            bool delta) -> asio::awaitable<video::FrameAnswer> {
        if (!c->isVideoReadyNow()) co_return video::FrameAnswer{};
        auto sender = c->sender_;
        std::optional<video::EncodedFrame> sent;
        // A delta frame with takesDelta false leaves this empty: the frame is dropped, but the
        // sender is still asked and its answer tells the application what to encode next.
        if (delta || f.isKeyframe) sent = std::move(f);
        co_return co_await sender->offer(std::move(sent));
    }(shared_from_this(), std::move(frame), takesDelta));
}

asio::awaitable<std::int64_t> HostConnection::targetBitrate() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<std::int64_t> {
        if (auto s = c->sender_) co_return co_await s->targetBitrate();
        // Before there is a sender, and again after video stops, the configured start rate stands
        // in.
        co_return c->configuration_.video.rate.startBitrate;
    }(shared_from_this()));
}

asio::awaitable<std::int64_t> HostConnection::encoderBitrate() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<std::int64_t> {
        if (auto s = c->sender_) co_return co_await s->encoderBitrate();
        co_return c->configuration_.video.rate.startBitrate;
    }(shared_from_this()));
}

asio::awaitable<void> HostConnection::setVideoPicture(int width, int height, int maximumFramesPerSecond) {
    co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c, VideoPicture p) -> asio::awaitable<void> {
        // Kept even without a sender, so that startVideo() can apply it later.
        c->picture_ = p;
        if (auto s = c->sender_) co_await s->setPicture(p.width, p.height, p.maximumFramesPerSecond);
    }(shared_from_this(), VideoPicture{width, height, maximumFramesPerSecond}));
}

asio::awaitable<int> HostConnection::videoFrameRate(std::optional<double> motion) {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c, std::optional<double> m) -> asio::awaitable<int> {
        if (auto s = c->sender_) co_return co_await s->framesPerSecond(m);
        // With neither a sender nor a picture the rate is 60.
        co_return c->picture_ ? c->picture_->maximumFramesPerSecond : 60;
    }(shared_from_this(), motion));
}

asio::awaitable<std::optional<HostVideoStats>> HostConnection::videoStats() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<std::optional<HostVideoStats>> {
        auto sender = c->sender_;
        // Both pointers are taken before the await and stay valid if video stops during it. The
        // socket's numbers are read after the sender's, so the two halves can differ by a moment.
        auto socket = c->gate_->socket();
        if (!sender || !socket) co_return std::nullopt;
        HostVideoStats stats;
        stats.sender = co_await sender->stats();
        stats.socket = socket->stats();
        co_return stats;
    }(shared_from_this()));
}

std::optional<std::uint16_t> HostConnection::videoPort() const {
    // Read through the gate's lock instead of the strand; once the gate is shut there is no port.
    if (auto s = gate_->socket()) return s->port();
    return std::nullopt;
}

std::optional<IPAddress> HostConnection::videoPeerAddress() const {
    if (auto s = gate_->socket()) return s->peerAddress();
    return std::nullopt;
}

}  // namespace velmor::transport::wiring
