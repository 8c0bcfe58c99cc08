// The video half of the device-end connection: a flow socket and a receiver per offer, and the four
// activities that feed the receiver and hand its frames and sound to the application.
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kit/support/error.hpp"
#include "kit/transport/videoflow/video_flow_client_socket.hpp"
#include "kit/wiring/client_connection.hpp"
#include "kit/video/video_receiver_flow.hpp"

namespace velmor::transport::wiring {

namespace {

// The estimator counts in unsigned microseconds, so the value is capped before the signed cast: a
// reading of 2^63 becomes 2^63 - 1 instead of wrapping to a negative duration.
std::chrono::microseconds smoothed(const LinkEstimator& link) {
    constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::chrono::microseconds(static_cast<std::int64_t>(std::min(link.roundTripMicros(), cap)));
}

// Locking happens inside the coroutine, so a flow that holds this callback doesn't keep the
// session alive, while a send already under way does. A vanished session or a failed send is
// swallowed, since the flow can carry on without that message.
asio::awaitable<void> sendControl(std::weak_ptr<ClientSession> weak, protocol::Message message) {
    auto session = weak.lock();
    if (!session) co_return;
    try {
        co_await session->send(std::move(message));
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
}

// Taking the pointer by value puts ownership in the coroutine frame, so the flow survives until
// its stop completes even though stopVideo has already let go of it.
asio::awaitable<void> stopFlow(std::shared_ptr<video::VideoReceiverFlow> flow) { co_await flow->stop(); }

}  // namespace

// Any running video is torn down first, so an early return below leaves the connection without
// video and, for an address or socket problem, with the cause in videoFailure_.
asio::awaitable<void> ClientConnection::startVideo(protocol::VideoFlowOffer offer) {
    if (!configuration_.isVideoEnabled || hasEnded_) co_return;
    stopVideo();
    const auto host = transport_->remoteAddress();
    // A link-local IPv6 address is ambiguous without the interface it belongs to, so lacking one
    // counts the same as having no address.
    if (!host || (host->isIPv6LinkLocal() && !transport_->remoteInterface())) {
        videoFailure_ = ClientVideoFailure::hostAddressUnknown();
        co_return;
    }
    std::shared_ptr<videoflow::VideoFlowClientSocket> socket;
    try {
        socket = videoSocket(offer, *host);
    } catch (const videoflow::VideoFlowSocketError& e) {
        videoFailure_ = ClientVideoFailure::socket(e.kind());
        co_return;
    }
    auto flow = co_await makeFlow(offer);
    // The connection may have ended while the flow was busy: the new video is dropped unstarted.
    if (hasEnded_) co_return;

    // There is no co_await from here to the end, so the socket, the flow and their tasks are
    // recorded in one go, ready for stopVideo to take down together.
    videoFailure_.reset();
    socket_ = socket;
    flow_ = flow;
    socket->start();
    runFlow(offer, flow, socket->datagrams());
    videoTasks_.push_back(spawn(keyframeTicker(weak_from_this(), configuration_.sleep)));
}

// The send callback captures the session weakly, so flow and session don't own each other. The
// round trip is handed over only after at least one sample; with none, the estimator's figure
// would not be a measurement.
asio::awaitable<std::shared_ptr<video::VideoReceiverFlow>> ClientConnection::makeFlow(
    const protocol::VideoFlowOffer& offer) {
    std::weak_ptr<ClientSession> weakSession = session_;
    auto flow = video::VideoReceiverFlow::create(
        executor_, offer, configuration_.video, configuration_.maxBufferedFrames, acceptsSound_,
        [weakSession](protocol::Message message) { return sendControl(weakSession, std::move(message)); });
    if (link_.sampleCount() > 0) {
        const auto roundTrip = smoothed(link_);
        co_await flow->setRoundTrip(roundTrip);
    }
    co_return flow;
}

// These three activities belong to one flow and are started again for each replacement. The
// keyframe ticker belongs to the connection's video as a whole, so startVideo spawns it
// separately; starting it here would add a second ticker after an overflow.
void ClientConnection::runFlow(const protocol::VideoFlowOffer& offer, std::shared_ptr<video::VideoReceiverFlow> flow,
                               support::EventStream<std::vector<std::uint8_t>> datagrams) {
    videoTasks_.push_back(spawn(feed(weak_from_this(), offer, flow, std::move(datagrams))));
    videoTasks_.push_back(spawn(frameDelivery(weak_from_this(), flow)));
    videoTasks_.push_back(spawn(soundDelivery(flow->sound(), sound_)));
}

// The host offers a flow once per connection, so a flow stopped by a consumer that fell behind is replaced
// by a fresh one on the same socket; it waits for a keyframe and asks for one.
asio::awaitable<void> ClientConnection::replaceOverflowed(protocol::VideoFlowOffer offer,
                                                          std::shared_ptr<video::VideoReceiverFlow> overflowed,
                                                          support::EventStream<std::vector<std::uint8_t>> datagrams) {
    // The pointer comparison tells whether the overflowed flow is still current. stopVideo sets
    // flow_ to null and startVideo installs another, and in both cases a replacement would revive
    // video that has been superseded.
    if (hasEnded_ || flow_ != overflowed) co_return;
    auto flow = co_await makeFlow(offer);
    // The connection may have ended or the video changed while the flow was busy.
    if (hasEnded_ || flow_ != overflowed) co_return;
    flow_ = flow;
    runFlow(offer, flow, std::move(datagrams));
}

// With no port callback configured, localPort stays empty and the socket gets no fixed port. A
// callback that yields nothing is a failure instead, reported as bindFailed, which startVideo
// turns into videoFailure_.
std::shared_ptr<videoflow::VideoFlowClientSocket> ClientConnection::videoSocket(const protocol::VideoFlowOffer& offer,
                                                                                const IPAddress& host) {
    std::optional<std::uint16_t> localPort;
    if (configuration_.videoLocalPort) {
        localPort = configuration_.videoLocalPort();
        if (!localPort) throw videoflow::VideoFlowSocketError(videoflow::VideoFlowSocketError::Kind::bindFailed);
    }
    return videoflow::VideoFlowClientSocket::make(executor_, offer, host, configuration_.videoPortOverride, localPort,
                                                  transport_->remoteInterface(), AddressPolicy{}, videoHelloInterval,
                                                  configuration_.sleep);
}

// Harmless when nothing is running. flow_ is emptied before the tasks are cancelled, so a feed
// that is busy replacing an overflowed flow finds a mismatch and gives up. Stopping the flow needs
// a coroutine, and this function can't wait, so that part runs detached.
void ClientConnection::stopVideo() {
    if (socket_) {
        socket_->close();
        socket_.reset();
    }
    auto flow = std::exchange(flow_, nullptr);
    for (auto& task : videoTasks_) task->emit(asio::cancellation_type::all);
    videoTasks_.clear();
    if (flow) asio::co_spawn(executor_, stopFlow(std::move(flow)), asio::detached);
}

// The connection is held weakly for the whole run and locked only to replace an overflowed flow.
// run() receives the datagram stream as an lvalue, which leaves it available to be moved on to the
// replacement. A run that ends without overflow ends the feed.
asio::awaitable<void> ClientConnection::feed(std::weak_ptr<ClientConnection> weak, protocol::VideoFlowOffer offer,
                                             std::shared_ptr<video::VideoReceiverFlow> flow,
                                             support::EventStream<std::vector<std::uint8_t>> datagrams) {
    try {
        auto running = flow->run(datagrams);
        co_await std::move(running);
        const bool overflowed = co_await flow->didOverflow();
        if (!overflowed) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        auto replacing = self->replaceOverflowed(std::move(offer), std::move(flow), std::move(datagrams));
        co_await std::move(replacing);
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
}

// The connection is locked afresh for each frame, so waiting for the next one doesn't keep it
// alive. Once it is gone, frames are read and discarded until the stream ends.
asio::awaitable<void> ClientConnection::frameDelivery(std::weak_ptr<ClientConnection> weak,
                                                      std::shared_ptr<video::VideoReceiverFlow> flow) {
    auto frames = flow->frames();
    for (;;) {
        std::optional<video::EncodedFrame> frame;
        try {
            frame = co_await frames.next();
        } catch (const support::Error&) {
            co_return;
        } catch (const std::system_error&) {
            co_return;
        }
        if (!frame) co_return;
        if (auto self = weak.lock()) co_await self->deliverFrame(std::move(*frame));
    }
}

// The gate is asked before the queue. framesSkippedUnread_ counts both kinds of loss: three frames
// refused by the gate and one dropped by the queue add four. The gate hears of each frame queued
// or dropped, so its state follows the queue.
asio::awaitable<void> ClientConnection::deliverFrame(video::EncodedFrame frame) {
    if (hasEnded_) co_return;
    if (!gate_.shouldOffer(frame.isKeyframe)) {
        ++framesSkippedUnread_;
        co_return;
    }
    const auto result = frames_.push(std::move(frame));
    if (result == support::PushResult::enqueued) {
        gate_.taken();
    } else if (result == support::PushResult::dropped) {
        ++framesSkippedUnread_;
        if (gate_.dropped(configuration_.clock())) co_await sendIgnoringFailure(protocol::Message::requestKeyframe());
    }
}

// Needs only the two streams, not the connection. The target is left unfinished when the source
// ends, because a replacement flow goes on pushing into the same sound_. The push result is
// ignored: a lost packet triggers no request.
asio::awaitable<void> ClientConnection::soundDelivery(support::EventStream<protocol::AudioPacket> from,
                                                      support::EventStream<protocol::AudioPacket> to) {
    for (;;) {
        std::optional<protocol::AudioPacket> packet;
        try {
            packet = co_await from.next();
        } catch (const support::Error&) {
            co_return;
        } catch (const std::system_error&) {
            co_return;
        }
        if (!packet) co_return;
        to.push(std::move(*packet));
    }
}

// The sleep function is passed in by value because the connection may be destroyed during the
// wait. The lock is taken after each sleep and released at the end of the pass. After the
// connection has ended, ticks continue without sending until cancellation or destruction stops the
// loop.
asio::awaitable<void> ClientConnection::keyframeTicker(std::weak_ptr<ClientConnection> weak, support::Sleep sleep) {
    for (;;) {
        try {
            co_await sleep(keyframeTickInterval);
        } catch (const std::system_error&) {
            co_return;
        }
        auto self = weak.lock();
        if (!self) co_return;
        if (self->hasEnded_) continue;
        if (self->gate_.tick(self->configuration_.clock())) {
            co_await self->sendIgnoringFailure(protocol::Message::requestKeyframe());
        }
    }
}

}  // namespace velmor::transport::wiring
