#include "kit/wiring/host_connection.hpp"

#include <algorithm>
#include <ostream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kit/transport/core/actor_call.hpp"
#include "kit/transport/videoflow/video_flow_host_socket.hpp"
#include "kit/video/video_sender.hpp"

namespace velmor::transport::wiring {

using protocol::Disconnect;
using protocol::Message;
using protocol::MessageType;
using protocol::VideoCodecSet;

namespace {

// The limits of every connection's video socket; only the peer time-out is configurable.
videoflow::VideoFlowHostLimits videoLimits(std::chrono::nanoseconds peerTimeout) {
    videoflow::VideoFlowHostLimits limits;
    limits.maxPendingSources = 8;
    limits.maxPendingPerSource = 4;
    limits.minPendingAge = std::chrono::milliseconds(100);
    limits.maxFailuresPerSource = 3;
    limits.pendingIdleTimeout = std::chrono::seconds(5);
    limits.peerTimeout = std::chrono::duration_cast<videoflow::FlowClock::duration>(peerTimeout);
    limits.maxOutstandingChallenges = 8;
    return limits;
}

Message farewell(Disconnect::Reason reason) { return Message(Disconnect{reason, {}}); }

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
    return "unknown";
}

std::optional<std::uint16_t> HostConnectionEvent::port() const noexcept {
    if (kind_ != Kind::videoOffered) return std::nullopt;
    return port_;
}

std::optional<HostVideoFailure> HostConnectionEvent::failure() const noexcept {
    if (kind_ != Kind::videoFailed) return std::nullopt;
    return failure_;
}

std::ostream& operator<<(std::ostream& out, const HostConnectionEvent& event) {
    switch (event.kind()) {
        case HostConnectionEvent::Kind::session:
            return out << "session(" << *event.sessionEvent() << ")";
        case HostConnectionEvent::Kind::videoOffered:
            return out << "videoOffered(" << *event.port() << ")";
        case HostConnectionEvent::Kind::videoFailed:
            return out << "videoFailed(" << name(*event.failure()) << ")";
        case HostConnectionEvent::Kind::videoReady:
            return out << "videoReady";
        case HostConnectionEvent::Kind::videoStopped:
            return out << "videoStopped";
    }
    return out;
}

// ---- gate ---------------------------------------------------------------------------------------------------

bool HostVideoGate::install(std::shared_ptr<videoflow::VideoFlowHostSocket> socket) {
    std::lock_guard lock(mutex_);
    if (isShut_ || socket_) return false;
    socket_ = std::move(socket);
    return true;
}

void HostVideoGate::shut() {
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
    const auto s = socket();
    if (!s) return;
    if (!path) {
        s->send(datagram);
        return;
    }
    for (const auto& replacement : path(datagram)) s->send(replacement);
}

// ---- messages -----------------------------------------------------------------------------------------------

asio::awaitable<std::optional<Message>> HostConnectionMessages::next() {
    if (session_->backlog().discarded()) co_return std::nullopt;
    auto message = co_await inner_.next();
    if (!message) co_return std::nullopt;
    text_->remove(*message);
    if (session_->backlog().discarded()) co_return std::nullopt;
    co_return message;
}

// ---- construction -------------------------------------------------------------------------------------------

std::shared_ptr<HostConnection> HostConnection::make(asio::any_io_executor executor,
                                                     std::shared_ptr<Transport> transport,
                                                     std::shared_ptr<HostAuthority> authority,
                                                     HostConnectionConfiguration configuration,
                                                     std::optional<TypedPairingGate> pairingGate) {
    return std::make_shared<HostConnection>(Private{}, std::move(executor), std::move(transport), std::move(authority),
                                            std::move(configuration), std::move(pairingGate));
}

HostConnection::HostConnection(Private, asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                               std::shared_ptr<HostAuthority> authority, HostConnectionConfiguration configuration,
                               std::optional<TypedPairingGate> pairingGate)
    : strand_(asio::make_strand(executor)),
      events_(support::Buffering::newest(
          static_cast<std::size_t>(std::max(configuration.session.maxBufferedEvents, 2)) + 8)),
      inner_(support::Buffering::oldest(static_cast<std::size_t>(std::max(configuration.session.maxBufferedMessages, 1)))),
      transport_(transport),
      authority_(authority),
      remoteAddress_(transport->remoteAddress()),
      session_(HostSession::make(executor, transport, std::move(authority), configuration.session)),
      configuration_(std::move(configuration)),
      textBacklog_(std::make_shared<TextBacklog>(configuration_.session.maxBufferedTextBytes)),
      pairingGate_(std::move(pairingGate)) {}

HostConnection::~HostConnection() { gate_->shut(); }

// ---- lifecycle ----------------------------------------------------------------------------------------------

asio::awaitable<void> HostConnection::start() {
    auto self = shared_from_this();
    bool started = false;
    co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c, bool& first) -> asio::awaitable<void> {
        if (c->hasStarted_) co_return;
        c->hasStarted_ = true;
        first = true;
        co_await c->startBody();
    }(self, started));
    if (!started) co_return;
    // The session's run is over once its events have ended and the pump has passed them on.
    auto ended = ended_;
    co_await ended.next();
}

asio::awaitable<void> HostConnection::startBody() {
    auto self = shared_from_this();
    if (pairingGate_) co_await session_->usePairingGate(*pairingGate_);
    if (session_->state().kind == HostSession::State::Kind::closed) {
        gate_->shut();
    } else {
        session_->setOnShut([gate = gate_] { gate->shut(); });
    }
    asio::co_spawn(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<void> {
        co_await c->eventPump(c->session_->events());
    }(self), asio::detached);
    asio::co_spawn(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<void> {
        co_await c->messagePump(c->session_->messages());
    }(self), asio::detached);
    co_await session_->start();
}

asio::awaitable<void> HostConnection::eventPump(support::EventStream<ConnectionEvent> sessionEvents) {
    while (auto event = co_await sessionEvents.next()) {
        switch (event->kind()) {
            case ConnectionEvent::Kind::authenticated:
                emit(HostConnectionEvent::session(*event));
                co_await startVideo();
                break;
            case ConnectionEvent::Kind::closed:
                co_await stopVideo();
                emit(HostConnectionEvent::session(*event));
                break;
            default:
                emit(HostConnectionEvent::session(*event));
                break;
        }
    }
    gate_->shut();
    events_.finish();
    ended_.finish();
}

asio::awaitable<void> HostConnection::messagePump(HostSessionMessages sessionMessages) {
    while (auto message = co_await sessionMessages.next()) co_await route(std::move(*message));
    inner_.finish();
}

asio::awaitable<void> HostConnection::route(Message message) {
    switch (message.type()) {
        case MessageType::statsReport:
            lastClientReport_ = *message.as<protocol::StatsReport>();
            if (auto s = sender_) co_await s->handle(std::move(message));
            co_return;
        case MessageType::videoFlowReady:
            if (sender_ && flowID_ && message.as<protocol::VideoFlowReady>()->flowID == *flowID_ && !clientIsReady_) {
                clientIsReady_ = true;
                emit(HostConnectionEvent::videoReady());
            }
            co_return;
        case MessageType::videoNack:
        case MessageType::requestKeyframe:
            if (auto s = sender_) co_await s->handle(std::move(message));
            co_return;
        case MessageType::soundSettings: {
            soundSettings_ = *message.as<protocol::SoundSettings>();
            if (auto s = sender_) co_await s->setSendsSound(soundSettings_->playsOnDevice);
            co_await deliver(std::move(message));
            co_return;
        }
        case MessageType::showDisplay:
            if (isAuthenticatedWith(VideoCodecSet::multipleDisplays)) co_await deliver(std::move(message));
            co_return;
        default:
            co_await deliver(std::move(message));
            co_return;
    }
}

asio::awaitable<void> HostConnection::deliver(Message message) {
    if (textBacklog_->add(message)) {
        if (inner_.push(message) == support::PushResult::enqueued) co_return;
        textBacklog_->remove(message);
    }
    const SessionCloseReason reason(SessionCloseReason::Kind::receiveBufferOverflow);
    if (co_await session_->shut(reason)) {
        auto goodbye = farewell(Disconnect::Reason::internalError);
        co_await session_->conclude(reason, std::move(goodbye));
    }
}

asio::awaitable<HostSession::State> HostConnection::state() { co_return session_->state(); }

bool HostConnection::hasDiscardedInput() const noexcept { return session_->backlog().discarded(); }

bool HostConnection::isClosing() const noexcept { return session_->shutSwitch().discarded(); }

asio::awaitable<bool> HostConnection::isReplaced(DeviceID by) {
    co_return co_await authority_->hasReplaced(session_.get(), by);
}

asio::awaitable<std::optional<DeviceID>> HostConnection::device() {
    const auto s = session_->state();
    if (s.kind != HostSession::State::Kind::authenticated) co_return std::nullopt;
    co_return s.device;
}

asio::awaitable<std::optional<protocol::Capabilities>> HostConnection::capabilities() {
    co_return session_->capabilities();
}

asio::awaitable<std::optional<protocol::PeerCapabilities>> HostConnection::peerCapabilities() {
    co_return session_->peerCapabilities();
}

asio::awaitable<std::optional<protocol::StatsReport>> HostConnection::lastClientReport() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<std::optional<protocol::StatsReport>> {
        co_return c->lastClientReport_;
    }(shared_from_this()));
}

asio::awaitable<void> HostConnection::send(Message message) {
    co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c, Message m) -> asio::awaitable<void> {
        co_await c->sendBody(std::move(m));
    }(shared_from_this(), std::move(message)));
}

asio::awaitable<void> HostConnection::sendBody(Message message) {
    switch (message.type()) {
        case MessageType::videoFlowOffer:
            throw SessionError(SessionError::Kind::reservedMessage);
        case MessageType::displayList:
            co_await sendDisplayListBody(*message.as<protocol::DisplayList>());
            co_return;
        case MessageType::devicesConnected:
            co_await sendDevicesBody(*message.as<protocol::DevicesConnected>());
            co_return;
        default:
            co_await session_->send(std::move(message));
    }
}

asio::awaitable<void> HostConnection::close(Disconnect::Reason reason) {
    const auto closeReason = SessionCloseReason::localClose(reason);
    if (co_await session_->shut(closeReason)) {
        auto goodbye = farewell(reason);
        co_await session_->conclude(closeReason, std::move(goodbye));
    }
}

bool HostConnection::isAuthenticatedWith(VideoCodecSet feature) const {
    if (session_->state().kind != HostSession::State::Kind::authenticated) return false;
    const auto caps = session_->capabilities();
    return caps && caps->codecs.contains(feature);
}

// ---- video --------------------------------------------------------------------------------------------------

asio::awaitable<void> HostConnection::startVideo() {
    if (!configuration_.isVideoEnabled || sender_ || gate_->isShut()) co_return;
    std::shared_ptr<videoflow::VideoFlowHostSocket> socket;
    try {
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
    if (!gate_->install(socket)) {
        socket->close();
        co_return;
    }
    const auto offer = socket->offer();
    std::shared_ptr<video::VideoSender> sender;
    try {
        sender = video::VideoSender::create(
            strand_.get_inner_executor(), offer, configuration_.video,
            [gate = gate_, path = configuration_.datagramPath](std::span<const std::uint8_t> datagram) {
                gate->send(datagram, path);
            });
    } catch (const std::exception&) {
        gate_->shut();
        emit(HostConnectionEvent::videoFailed(HostVideoFailure::invalidConfiguration));
        co_return;
    }
    sender_ = sender;
    flowID_ = offer.flowID;
    co_await sender->setSendsSound(soundSettings_ && soundSettings_->playsOnDevice);
    if (picture_) co_await sender->setPicture(picture_->width, picture_->height, picture_->maximumFramesPerSecond);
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
        co_await stopVideo();
        emit(HostConnectionEvent::videoFailed(HostVideoFailure::offerNotSent));
    }
}

asio::awaitable<void> HostConnection::stopVideo() {
    gate_->shut();
    if (!sender_) co_return;
    auto sender = std::move(sender_);
    sender_.reset();
    clientIsReady_ = false;
    co_await sender->stop();
    emit(HostConnectionEvent::videoStopped());
}

bool HostConnection::isVideoReadyNow() const {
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
        auto sender = c->sender_;
        co_return co_await sender->send(std::move(f));
    }(shared_from_this(), std::move(frame)));
}

asio::awaitable<bool> HostConnection::needsKeyframe() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<bool> {
        if (auto s = c->sender_) co_return co_await s->needsKeyframe();
        co_return true;
    }(shared_from_this()));
}

asio::awaitable<std::int64_t> HostConnection::targetBitrate() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<std::int64_t> {
        if (auto s = c->sender_) co_return co_await s->targetBitrate();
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
        c->picture_ = p;
        if (auto s = c->sender_) co_await s->setPicture(p.width, p.height, p.maximumFramesPerSecond);
    }(shared_from_this(), VideoPicture{width, height, maximumFramesPerSecond}));
}

asio::awaitable<int> HostConnection::videoFrameRate(std::optional<double> motion) {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c, std::optional<double> m) -> asio::awaitable<int> {
        if (auto s = c->sender_) co_return co_await s->framesPerSecond(m);
        co_return c->picture_ ? c->picture_->maximumFramesPerSecond : 60;
    }(shared_from_this(), motion));
}

asio::awaitable<std::optional<HostVideoStats>> HostConnection::videoStats() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<std::optional<HostVideoStats>> {
        auto sender = c->sender_;
        auto socket = c->gate_->socket();
        if (!sender || !socket) co_return std::nullopt;
        HostVideoStats stats;
        stats.sender = co_await sender->stats();
        stats.socket = socket->stats();
        co_return stats;
    }(shared_from_this()));
}

std::optional<std::uint16_t> HostConnection::videoPort() const {
    if (auto s = gate_->socket()) return s->port();
    return std::nullopt;
}

std::optional<IPAddress> HostConnection::videoPeerAddress() const {
    if (auto s = gate_->socket()) return s->peerAddress();
    return std::nullopt;
}

// ---- displays -----------------------------------------------------------------------------------------------

asio::awaitable<bool> HostConnection::listsDisplays() { co_return isAuthenticatedWith(VideoCodecSet::multipleDisplays); }

asio::awaitable<bool> HostConnection::sharesHost() { co_return isAuthenticatedWith(VideoCodecSet::severalDevices); }

asio::awaitable<bool> HostConnection::sendDisplayList(protocol::DisplayList list) {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c, protocol::DisplayList l) -> asio::awaitable<bool> {
        co_return co_await c->sendDisplayListBody(std::move(l));
    }(shared_from_this(), std::move(list)));
}

asio::awaitable<bool> HostConnection::sendDisplayListBody(protocol::DisplayList list) {
    if (!isAuthenticatedWith(VideoCodecSet::multipleDisplays)) co_return false;
    if (list.switchedByAnotherDevice && !isAuthenticatedWith(VideoCodecSet::severalDevices)) {
        list.switchedByAnotherDevice = false;
    }
    try {
        Message message(std::move(list));
        co_await session_->send(std::move(message));
        co_return true;
    } catch (const SessionError&) {
        co_return false;
    }
}

asio::awaitable<bool> HostConnection::sendDevices(protocol::DevicesConnected devices) {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c, protocol::DevicesConnected d) -> asio::awaitable<bool> {
        co_return co_await c->sendDevicesBody(d);
    }(shared_from_this(), devices));
}

asio::awaitable<bool> HostConnection::sendDevicesBody(protocol::DevicesConnected devices) {
    if (!isAuthenticatedWith(VideoCodecSet::severalDevices)) co_return false;
    try {
        Message message(devices);
        co_await session_->send(std::move(message));
        co_return true;
    } catch (const SessionError&) {
        co_return false;
    }
}

// ---- sound --------------------------------------------------------------------------------------------------

bool HostConnection::hasAskedForSoundNow() const {
    return soundSettings_ && soundSettings_->playsOnDevice && soundSettings_->codecs.contains(protocol::AudioCodecSet::opus) &&
           isAuthenticatedWith(VideoCodecSet::macSound);
}

asio::awaitable<bool> HostConnection::hasAskedForSound() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<bool> {
        co_return c->hasAskedForSoundNow();
    }(shared_from_this()));
}

asio::awaitable<bool> HostConnection::wantsSound() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<bool> {
        co_return c->isVideoReadyNow() && c->hasAskedForSoundNow();
    }(shared_from_this()));
}

asio::awaitable<bool> HostConnection::keepsMacPlaying() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<bool> {
        co_return c->soundSettings_ ? c->soundSettings_->keepsMacPlaying : true;
    }(shared_from_this()));
}

asio::awaitable<bool> HostConnection::sendSound(video::EncodedSound sound) {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c, video::EncodedSound s) -> asio::awaitable<bool> {
        if (!c->isVideoReadyNow() || !c->hasAskedForSoundNow()) co_return false;
        auto sender = c->sender_;
        co_return co_await sender->sendSound(std::move(s));
    }(shared_from_this(), std::move(sound)));
}

asio::awaitable<std::optional<protocol::SoundStatus>> HostConnection::sendSoundStatus(bool isMacQuiet, bool isMacPlaying) {
    co_return co_await onStrand(strand_, 
        [](std::shared_ptr<HostConnection> c, bool quiet, bool playing) -> asio::awaitable<std::optional<protocol::SoundStatus>> {
            co_return co_await c->sendSoundStatusBody(quiet, playing);
        }(shared_from_this(), isMacQuiet, isMacPlaying));
}

asio::awaitable<std::optional<protocol::SoundStatus>> HostConnection::sendSoundStatusBody(bool isMacQuiet,
                                                                                         bool isMacPlaying) {
    if (!isAuthenticatedWith(VideoCodecSet::macSound)) co_return std::nullopt;
    const auto peer = session_->peerCapabilities();
    const bool tellsPlaying = peer && peer->contains(protocol::PeerCapability::playing());
    wantedSoundStatus_ = protocol::SoundStatus{isMacQuiet, tellsPlaying && isMacPlaying};
    if (isTellingSound_) co_return wantedSoundStatus_;
    isTellingSound_ = true;
    for (;;) {
        const auto wanted = wantedSoundStatus_;
        wantedSoundStatus_.reset();
        if (!wanted || *wanted == toldSoundStatus_) {
            isTellingSound_ = false;
            co_return toldSoundStatus_;
        }
        try {
            Message message(*wanted);
            co_await session_->send(std::move(message));
        } catch (const SessionError&) {
            isTellingSound_ = false;
            co_return std::nullopt;
        }
        toldSoundStatus_ = *wanted;
    }
}

asio::awaitable<std::optional<video::SoundSenderStats>> HostConnection::soundStats() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<std::optional<video::SoundSenderStats>> {
        if (auto s = c->sender_) co_return co_await s->soundStats();
        co_return std::nullopt;
    }(shared_from_this()));
}

}  // namespace velmor::transport::wiring
