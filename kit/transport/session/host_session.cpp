#include "kit/transport/session/host_session.hpp"

// GCC 12 at -O2 takes asio's coroutine-frame operator new and delete for a mismatched pair in the larger
// coroutines below; they are the frame's own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/error.hpp"
#include "kit/transport/core/actor_call.hpp"
#include "kit/transport/session/bounded_send.hpp"
#include "kit/transport/core/display_name.hpp"
#include "kit/transport/session/host_reach.hpp"
#include "kit/transport/core/identity.hpp"

namespace velmor::transport {

namespace {

using protocol::Disconnect;
using protocol::Message;
using protocol::MessageType;
using Kind = HostSession::State::Kind;

std::atomic<std::int64_t> liveSessions{0};

Message disconnect(Disconnect::Reason reason) { return Message(Disconnect{reason, {}}); }

TransportCloseReason transportReason(const SessionCloseReason& reason) {
    switch (reason.kind()) {
        case SessionCloseReason::Kind::rejected:
            switch (reason.rejection()->kind()) {
                case RejectionReason::Kind::versionMismatch:
                    return TransportCloseReason::versionMismatch;
                case RejectionReason::Kind::pairingRefused:
                case RejectionReason::Kind::authenticationRefused:
                case RejectionReason::Kind::unauthenticatedMessage:
                case RejectionReason::Kind::handshakeTimeout:
                    return TransportCloseReason::authenticationFailed;
                case RejectionReason::Kind::addressNotAllowed:
                    return TransportCloseReason::addressRejected;
                case RejectionReason::Kind::wrongDirection:
                case RejectionReason::Kind::malformedFrame:
                case RejectionReason::Kind::unexpectedMessage:
                case RejectionReason::Kind::tooManyPings:
                    return TransportCloseReason::protocolViolation;
                case RejectionReason::Kind::storeFailure:
                case RejectionReason::Kind::tooManyHandshakes:
                    return TransportCloseReason::failure;
                case RejectionReason::Kind::tooManyDevices:
                    return TransportCloseReason::normal;
            }
            return TransportCloseReason::failure;
        case SessionCloseReason::Kind::remoteDisconnect:
        case SessionCloseReason::Kind::localClose:
        case SessionCloseReason::Kind::transportEnded:
        case SessionCloseReason::Kind::replacedByAnotherClient:
            return TransportCloseReason::normal;
        case SessionCloseReason::Kind::revoked:
            return TransportCloseReason::revoked;
        case SessionCloseReason::Kind::transportFailed:
        case SessionCloseReason::Kind::receiveBufferOverflow:
            return TransportCloseReason::failure;
    }
    return TransportCloseReason::failure;
}

bool discardsBacklog(const SessionCloseReason& reason) {
    return reason.kind() == SessionCloseReason::Kind::localClose || reason.kind() == SessionCloseReason::Kind::revoked ||
           reason.kind() == SessionCloseReason::Kind::replacedByAnotherClient;
}

}  // namespace

asio::awaitable<std::optional<Message>> HostSessionMessages::next() {
    if (backlog_->discarded()) co_return std::nullopt;
    auto message = co_await inner_.next();
    if (!message) co_return std::nullopt;
    text_->remove(*message);
    if (backlog_->discarded()) co_return std::nullopt;
    co_return message;
}

std::shared_ptr<HostSession> HostSession::make(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                                               std::shared_ptr<HostAuthority> authority,
                                               HostConfiguration configuration) {
    return std::shared_ptr<HostSession>(
        new HostSession(std::move(executor), std::move(transport), std::move(authority), std::move(configuration)));
}

HostSession::HostSession(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                         std::shared_ptr<HostAuthority> authority, HostConfiguration configuration)
    : strand_(asio::make_strand(std::move(executor))),
      transport_(std::move(transport)),
      authority_(std::move(authority)),
      configuration_(std::move(configuration)),
      events_(support::Buffering::newest(static_cast<std::size_t>(std::max(configuration_.maxBufferedEvents, 2)))),
      inner_(support::Buffering::oldest(static_cast<std::size_t>(std::max(configuration_.maxBufferedMessages, 1)))),
      textBacklog_(std::make_shared<TextBacklog>(configuration_.maxBufferedTextBytes)) {
    ++liveSessions;
}

HostSession::~HostSession() { --liveSessions; }

std::int64_t HostSession::liveSessionCount() noexcept { return liveSessions.load(); }

// ---- views --------------------------------------------------------------------------------------------------

HostSession::State HostSession::state() const {
    std::lock_guard lock(viewMutex_);
    return state_;
}
std::optional<protocol::Capabilities> HostSession::capabilities() const {
    std::lock_guard lock(viewMutex_);
    return capabilities_;
}
std::optional<protocol::PeerCapabilities> HostSession::peerCapabilities() const {
    std::lock_guard lock(viewMutex_);
    return peerCapabilities_;
}
std::int64_t HostSession::droppedUnauthenticatedCount() const {
    std::lock_guard lock(viewMutex_);
    return droppedUnauthenticated_;
}
std::int64_t HostSession::unauthenticatedPingCount() const {
    std::lock_guard lock(viewMutex_);
    return unauthenticatedPings_;
}
bool HostSession::hasConcluded() const {
    std::lock_guard lock(viewMutex_);
    return hasConcluded_;
}
void HostSession::setOnShut(std::function<void()> callback) {
    std::lock_guard lock(viewMutex_);
    onShut_ = std::move(callback);
}
void HostSession::setState(State state) {
    std::lock_guard lock(viewMutex_);
    state_ = std::move(state);
}

bool HostSession::shares() const {
    return capabilities_ && capabilities_->codecs.contains(protocol::VideoCodecSet::severalDevices);
}

void HostSession::announce() {
    if (unannounced_) {
        const auto device = *unannounced_;
        unannounced_.reset();
        emit(ConnectionEvent::authenticated(device));
    }
}

std::shared_ptr<ByteChannel> HostSession::channel(protocol::Channel channel) const {
    return channel == protocol::Channel::control ? transport_->control() : transport_->input();
}

std::shared_ptr<asio::cancellation_signal> HostSession::track() {
    auto signal = std::make_shared<asio::cancellation_signal>();
    tasks_.push_back(signal);
    return signal;
}

// ---- public operations ---------------------------------------------------------------------------------------

asio::awaitable<void> HostSession::start() {
    co_await onStrand(strand_, [](std::shared_ptr<HostSession> self) -> asio::awaitable<void> {
        co_await self->startBody();
    }(shared_from_this()));
}

asio::awaitable<void> HostSession::usePairingGate(TypedPairingGate gate) {
    co_await onStrand(strand_, [](std::shared_ptr<HostSession> self, TypedPairingGate g) -> asio::awaitable<void> {
        self->pairingGate_ = std::move(g);
        co_return;
    }(shared_from_this(), std::move(gate)));
}

asio::awaitable<void> HostSession::send(Message message) {
    co_await onStrand(strand_, [](std::shared_ptr<HostSession> self, Message m) -> asio::awaitable<void> {
        if (self->state_.kind != Kind::authenticated) throw SessionError(SessionError::Kind::notReady);
        if (!m.requiresAuthentication()) throw SessionError(SessionError::Kind::reservedMessage);
        if (protocol::direction(m.type()) == protocol::MessageDirection::clientToHost) {
            throw SessionError(SessionError::Kind::wrongDirection);
        }
        std::vector<std::uint8_t> frame;
        try {
            frame = m.encodedFrame();
        } catch (const protocol::ProtocolError& error) {
            throw SessionError::encodingFailed(error);
        }
        // A device that stops reading must not hold the owner's send for ever.
        const bool sent = co_await BoundedSend::send(std::move(frame), self->channel(m.channel()),
                                                     self->configuration_.sendTimeout, self->configuration_.sleep);
        if (!sent) throw SessionError(SessionError::Kind::transportFailed);
    }(shared_from_this(), std::move(message)));
}

asio::awaitable<void> HostSession::close(Disconnect::Reason reason) {
    co_await onStrand(strand_, [](std::shared_ptr<HostSession> self, Disconnect::Reason r) -> asio::awaitable<void> {
        std::optional<Message> farewell = disconnect(r);
        co_await self->shutAndConclude(SessionCloseReason::localClose(r), std::move(farewell));
    }(shared_from_this(), reason));
}

asio::awaitable<void> HostSession::closeForOverflow() {
    co_await onStrand(strand_, [](std::shared_ptr<HostSession> self) -> asio::awaitable<void> {
        co_await self->shutAndConcludeWith(SessionCloseReason::Kind::receiveBufferOverflow, Disconnect::Reason::internalError);
    }(shared_from_this()));
}

asio::awaitable<bool> HostSession::shut(SessionCloseReason reason) {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostSession> self,
                                            SessionCloseReason r) -> asio::awaitable<bool> {
        co_return self->shutNow(r);
    }(shared_from_this(), std::move(reason)));
}

asio::awaitable<void> HostSession::conclude(SessionCloseReason reason, std::optional<Message> farewell) {
    co_await onStrand(strand_, [](std::shared_ptr<HostSession> self, SessionCloseReason r,
                                  std::optional<Message> f) -> asio::awaitable<void> {
        co_await self->concludeBody(std::move(r), std::move(f));
    }(shared_from_this(), std::move(reason), std::move(farewell)));
}

asio::awaitable<bool> HostSession::evictIfStillWaiting() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostSession> self) -> asio::awaitable<bool> {
        switch (self->state_.kind) {
            case Kind::authenticated:
            case Kind::verifying:
                co_return false;
            case Kind::idle:
            case Kind::closed:
                co_return true;
            case Kind::awaitingHello:
            case Kind::awaitingCredentials:
                break;
        }
        const RejectionReason reason(RejectionReason::Kind::tooManyHandshakes);
        self->emit(ConnectionEvent::rejected(reason));
        if (self->shutNow(SessionCloseReason::rejected(reason))) {
            self->finishWithoutWaiting(SessionCloseReason::rejected(reason), disconnect(Disconnect::Reason::hostBusy));
        }
        co_return true;
    }(shared_from_this()));
}

void HostSession::pairingRevoked() {
    asio::co_spawn(strand_, [](std::shared_ptr<HostSession> self) -> asio::awaitable<void> {
        co_await self->shutAndConcludeWith(SessionCloseReason::Kind::revoked, Disconnect::Reason::pairingRevoked);
    }(shared_from_this()), asio::detached);
}

void HostSession::replacedByAnotherClient() {
    asio::co_spawn(strand_, [](std::shared_ptr<HostSession> self) -> asio::awaitable<void> {
        co_await self->shutAndConcludeWith(SessionCloseReason::Kind::replacedByAnotherClient, Disconnect::Reason::replacedByAnotherClient);
    }(shared_from_this()), asio::detached);
}

// ---- start, timer and readers ----------------------------------------------------------------------------------

asio::awaitable<void> HostSession::startBody() {
    if (state_.kind != Kind::idle) co_return;
    const auto address = transport_->remoteAddress();
    if (!address || !configuration_.addressPolicy.allows(*address)) {
        co_await reject(RejectionReason::Kind::addressNotAllowed, std::nullopt);
        co_return;
    }
    // A relayed peer passed the policy by its relay's address; its limits count where it really is.
    const auto source = transport_->sourceAddress().value_or(*address);
    setState({Kind::awaitingHello, std::nullopt});
    auto self = shared_from_this();
    const bool admitted = co_await authority_->beginHandshake(self, source);
    if (!admitted) {
        co_await rejectWith(RejectionReason::Kind::tooManyHandshakes, Disconnect::Reason::hostBusy);
        co_return;
    }
    if (state_.kind != Kind::awaitingHello) {
        co_await authority_->unregister(this);
        co_return;
    }
    emit(ConnectionEvent::connected(source));
    asio::co_spawn(strand_, handshakeTimer(shared_from_this(), track()), asio::detached);

    const protocol::Hello hello{configuration_.protocolVersion, protocol::PeerRole::host, configuration_.appVersion,
                                configuration_.capabilities};
    Message helloMessage(hello);
    const bool helloSent = co_await transmit(std::move(helloMessage));
    if (!helloSent) {
        co_await shutAndConclude(SessionCloseReason::Kind::transportFailed, std::nullopt);
        co_return;
    }
    if (state_.kind == Kind::awaitingHello) {
        for (const auto channel : protocol::allChannels) {
            asio::co_spawn(strand_, reader(shared_from_this(), channel, track()), asio::detached);
        }
    }
}

asio::awaitable<void> HostSession::handshakeTimer(std::shared_ptr<HostSession> self,
                                                  std::shared_ptr<asio::cancellation_signal> stop) {
    try {
        co_await asio::co_spawn(strand_, configuration_.sleep(configuration_.handshakeTimeout),
                                asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
    } catch (const std::system_error&) {
        co_return;
    }
    if (tasksStopped_) co_return;
    if (state_.kind != Kind::authenticated && !awaitingOwner_) {
        co_await rejectWith(RejectionReason::Kind::handshakeTimeout, Disconnect::Reason::notAuthenticated);
    }
    (void)self;
}

asio::awaitable<void> HostSession::reader(std::shared_ptr<HostSession> self, protocol::Channel channel,
                                          std::shared_ptr<asio::cancellation_signal> stop) {
    auto stream = this->channel(channel)->incoming();
    auto& decoder = channel == protocol::Channel::control ? controlDecoder_ : inputDecoder_;
    for (;;) {
        if (tasksStopped_) co_return;
        std::optional<std::vector<std::uint8_t>> chunk;
        bool failed = false;
        try {
            chunk = stream.tryNext();
            if (!chunk) chunk = co_await stream.asyncNext(asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
        } catch (const support::Error&) {
            failed = true;
        } catch (const std::system_error&) {
            failed = true;
        }
        if (failed) {
            if (!tasksStopped_) co_await channelEnded(channel, true);
            co_return;
        }
        if (!chunk) {
            co_await channelEnded(channel, false);
            co_return;
        }
        if (state_.kind == Kind::closed) continue;
        std::vector<Message> messages;
        bool malformed = false;
        try {
            messages = decoder.consume(*chunk);
        } catch (const protocol::ProtocolError&) {
            malformed = true;
        }
        if (malformed) {
            co_await rejectWith(RejectionReason::Kind::malformedFrame, Disconnect::Reason::protocolViolation);
            continue;
        }
        for (auto& message : messages) {
            if (state_.kind == Kind::closed) break;
            co_await handle(std::move(message));
        }
    }
    (void)self;
}

asio::awaitable<void> HostSession::channelEnded(protocol::Channel channel, bool failed) {
    if (failed) {
        co_await shutAndConclude(SessionCloseReason::Kind::transportFailed, std::nullopt);
    } else if (channel == protocol::Channel::control) {
        co_await shutAndConclude(SessionCloseReason::Kind::transportEnded, std::nullopt);
    } else if (pairingGate_ && state_.kind != Kind::authenticated) {
        co_await shutAndConclude(SessionCloseReason::Kind::transportEnded, std::nullopt);
    }
}

// ---- dispatch --------------------------------------------------------------------------------------------------

asio::awaitable<void> HostSession::handle(Message message) {
    switch (state_.kind) {
        case Kind::authenticated:
            co_await handleAuthenticated(std::move(message));
            co_return;
        case Kind::idle:
        case Kind::closed:
            co_return;
        case Kind::awaitingHello:
        case Kind::awaitingCredentials:
        case Kind::verifying:
            break;
    }
    const auto type = message.type();
    if (pairingGate_ && type != MessageType::hello && type != MessageType::pairRequest && type != MessageType::ping &&
        type != MessageType::disconnect) {
        co_await rejectWith(RejectionReason::Kind::unexpectedMessage, Disconnect::Reason::protocolViolation);
        co_return;
    }
    if (message.requiresAuthentication()) {
        std::int64_t dropped = 0;
        {
            std::lock_guard lock(viewMutex_);
            dropped = ++droppedUnauthenticated_;
        }
        if (dropped >= configuration_.unauthenticatedMessageLimit) {
            co_await rejectWith(RejectionReason::Kind::unauthenticatedMessage, Disconnect::Reason::notAuthenticated);
        }
        co_return;
    }
    if (protocol::direction(type) == protocol::MessageDirection::hostToClient) {
        co_await rejectWith(RejectionReason::Kind::wrongDirection, Disconnect::Reason::protocolViolation);
        co_return;
    }
    co_await handshake(std::move(message));
}

asio::awaitable<void> HostSession::handleAuthenticated(Message message) {
    const auto type = message.type();
    if (protocol::direction(type) == protocol::MessageDirection::hostToClient) {
        co_await rejectWith(RejectionReason::Kind::wrongDirection, Disconnect::Reason::protocolViolation);
        co_return;
    }
    if (const auto* d = message.as<Disconnect>()) {
        co_await shutAndConclude(SessionCloseReason::remoteDisconnect(d->reason), std::nullopt);
        co_return;
    }
    if (type == MessageType::pong) co_return;
    if (const auto* ping = message.as<protocol::Ping>()) {
        const auto t = configuration_.monotonicMicros();
        Message pong(protocol::Pong{ping->sequence, ping->sentAtMicros, t, t});
        const bool sent = co_await transmit(std::move(pong));
        if (!sent) co_await shutAndConclude(SessionCloseReason::Kind::transportFailed, std::nullopt);
        co_return;
    }
    if (message.requiresAuthentication()) {
        if (!textBacklog_->add(message)) {
            co_await shutAndConcludeWith(SessionCloseReason::Kind::receiveBufferOverflow, Disconnect::Reason::internalError);
            co_return;
        }
        if (inner_.push(message) != support::PushResult::enqueued) {
            textBacklog_->remove(message);
            co_await shutAndConcludeWith(SessionCloseReason::Kind::receiveBufferOverflow, Disconnect::Reason::internalError);
        }
        co_return;
    }
    co_await rejectWith(RejectionReason::Kind::unexpectedMessage, Disconnect::Reason::protocolViolation);
}

asio::awaitable<void> HostSession::handshake(Message message) {
    switch (message.type()) {
        case MessageType::hello:
            if (state_.kind == Kind::awaitingHello) {
                co_await negotiate(*message.as<protocol::Hello>());
            } else {
                co_await rejectWith(RejectionReason::Kind::unexpectedMessage, Disconnect::Reason::protocolViolation);
            }
            co_return;
        case MessageType::versionReject:
            co_await reject(RejectionReason::versionMismatch(message.as<protocol::VersionReject>()->reason), std::nullopt);
            co_return;
        case MessageType::pairRequest:
            if (state_.kind == Kind::awaitingCredentials) {
                setState({Kind::verifying, std::nullopt});
                co_await pair(*message.as<protocol::PairRequest>());
            } else {
                co_await rejectWith(RejectionReason::Kind::unexpectedMessage, Disconnect::Reason::protocolViolation);
            }
            co_return;
        case MessageType::authResponse:
            if (state_.kind == Kind::awaitingCredentials) {
                setState({Kind::verifying, std::nullopt});
                co_await authenticate(*message.as<protocol::AuthResponse>());
            } else {
                co_await rejectWith(RejectionReason::Kind::unexpectedMessage, Disconnect::Reason::protocolViolation);
            }
            co_return;
        case MessageType::ping: {
            std::int64_t pings = 0;
            {
                std::lock_guard lock(viewMutex_);
                pings = ++unauthenticatedPings_;
            }
            if (pings > configuration_.unauthenticatedPingLimit) {
                co_await rejectWith(RejectionReason::Kind::tooManyPings, Disconnect::Reason::protocolViolation);
                co_return;
            }
            const auto* ping = message.as<protocol::Ping>();
            const auto t = configuration_.monotonicMicros();
            Message pong(protocol::Pong{ping->sequence, ping->sentAtMicros, t, t});
            const bool sent = co_await transmit(std::move(pong));
            if (!sent) {
                co_await shutAndConclude(SessionCloseReason::Kind::transportFailed, std::nullopt);
            }
            co_return;
        }
        case MessageType::pong:
            co_return;
        case MessageType::disconnect:
            co_await shutAndConclude(SessionCloseReason::remoteDisconnect(message.as<Disconnect>()->reason), std::nullopt);
            co_return;
        default:
            co_await rejectWith(RejectionReason::Kind::unexpectedMessage, Disconnect::Reason::protocolViolation);
            co_return;
    }
}

// ---- handshake steps -------------------------------------------------------------------------------------------

asio::awaitable<void> HostSession::negotiate(const protocol::Hello& hello) {
    const protocol::Hello ours{configuration_.protocolVersion, protocol::PeerRole::host, configuration_.appVersion,
                               configuration_.capabilities};
    const auto compatibility = ours.compatibility(hello);
    if (const auto reason = compatibility.rejectReason()) {
        std::optional<Message> farewell = Message(protocol::VersionReject{*reason, configuration_.protocolVersion});
        co_await reject(RejectionReason::versionMismatch(*reason), std::move(farewell));
        co_return;
    }
    {
        std::lock_guard lock(viewMutex_);
        capabilities_ = compatibility.agreed;
        peerCapabilities_.emplace(hello.appVersion);
    }
    peerAppVersion_ = hello.appVersion;
    challenge_ = AuthTranscript::makeChallenge();
    setState({Kind::awaitingCredentials, std::nullopt});
    co_await authority_->handshakeSaidHello(this);
    if (state_.kind == Kind::awaitingCredentials) {
        Message challenge(protocol::AuthChallenge{challenge_});
        const bool sent = co_await transmit(std::move(challenge));
        if (!sent) {
            co_await shutAndConclude(SessionCloseReason::Kind::transportFailed, std::nullopt);
        }
    }
}

asio::awaitable<void> HostSession::refusePairing(protocol::PairResponse::Status status) {
    std::optional<Message> farewell = Message(protocol::PairResponse{status, std::vector<std::uint8_t>(16, 0)});
    co_await reject(RejectionReason::pairingRefused(status), std::move(farewell));
}

asio::awaitable<void> HostSession::refuseAuthentication(protocol::AuthResult::Status status) {
    std::optional<Message> farewell = Message(protocol::AuthResult{status});
    co_await reject(RejectionReason::authenticationRefused(status), std::move(farewell));
}

asio::awaitable<void> HostSession::pair(protocol::PairRequest request) {
    using Status = protocol::PairResponse::Status;
    using Outcome = PairingTokenStore::Outcome;
    if (!ClientIdentity::isValidPublicKey(request.publicKey)) {
        co_await refusePairing(Status::invalidPublicKey);
        co_return;
    }
    const auto transcript = PairingTranscript::make(configuration_.protocolVersion, configuration_.hostFingerprint,
                                                    request.token, request.publicKey);
    if (!transcript || !transcript->isSigned(request.signature)) {
        co_await refusePairing(Status::invalidSignature);
        co_return;
    }
    const auto device = DeviceID::fromPublicKey(request.publicKey);
    const auto& tokens = authority_->tokens();
    switch (tokens->validate(request.token)) {
        case Outcome::notActive:
            co_await refusePairing(Status::pairingNotActive);
            co_return;
        case Outcome::expired:
            co_await refusePairing(Status::expiredToken);
            co_return;
        case Outcome::mismatch:
            if (pairingGate_) co_await pairingGate_->window->recordWrongCode();
            co_await refusePairing(Status::invalidToken);
            co_return;
        case Outcome::accepted:
            break;
    }
    const bool sharing = shares();
    const bool room = co_await authority_->hasRoom(device, sharing);
    if (!room) {
        co_await rejectWith(RejectionReason::Kind::tooManyDevices, sharing ? Disconnect::Reason::tooManyDevices : Disconnect::Reason::hostBusy);
        co_return;
    }
    // A session that ended while the authority answered must not use up the token.
    if (state_.kind != Kind::verifying) co_return;
    const auto spent = tokens->spend(request.token);
    switch (spent.outcome) {
        case Outcome::notActive:
            co_await refusePairing(Status::pairingNotActive);
            co_return;
        case Outcome::expired:
            co_await refusePairing(Status::expiredToken);
            co_return;
        case Outcome::mismatch:
            co_await refusePairing(Status::invalidToken);
            co_return;
        case Outcome::accepted:
            break;
    }
    auto typedOwner = std::dynamic_pointer_cast<SessionPairingWindow>(spent.typedOwner);
    const bool confirmed = co_await ownerConfirms(request.deviceName, std::move(typedOwner));
    if (!confirmed) co_return;

    PairedDevice paired{device, DisplayName::sanitized(request.deviceName), request.publicKey, configuration_.now()};
    auto task = std::make_shared<StoreTask>();
    write_ = task;
    auto self = shared_from_this();
    asio::co_spawn(strand_, storeDevice(self, std::move(paired), task), asio::detached);
    if (!task->result) co_await task->done.next();
    const bool stored = task->result.value_or(false);
    if (write_ == task) write_.reset();

    if (stored) {
        if (pairingGate_) {
            const auto window = pairingGate_->window;
            const auto key = pairingGate_->key;
            co_await window->settled(key, state_.kind == Kind::verifying);
        }
        const auto id = device.bytes();
        Message reply(protocol::PairResponse{Status::accepted, std::vector<std::uint8_t>(id.begin(), id.end())});
        co_await becomeAuthenticated(device, std::move(reply));
    } else {
        if (pairingGate_) {
            const auto window = pairingGate_->window;
            const auto key = pairingGate_->key;
            co_await window->settled(key, false);
        }
        co_await rejectWith(RejectionReason::Kind::storeFailure, Disconnect::Reason::internalError);
    }
}

asio::awaitable<void> HostSession::storeDevice(std::shared_ptr<HostSession> self, PairedDevice device,
                                               std::shared_ptr<StoreTask> task) {
    bool stored = true;
    try {
        co_await authority_->devices()->add(device);
    } catch (const support::Error&) {
        stored = false;
    } catch (const std::system_error&) {
        stored = false;
    }
    // A session already shut (rejected or closed) reports no pairing after its end.
    if (stored && state_.kind != Kind::closed) emit(ConnectionEvent::paired(device.id));
    task->result = stored;
    task->done.finish();
    (void)self;
}

asio::awaitable<bool> HostSession::ownerConfirms(const std::string& deviceName,
                                                 std::shared_ptr<SessionPairingWindow> owner) {
    if (!pairingGate_ && owner) pairingGate_ = owner->localGate();
    if (!pairingGate_) co_return true;
    const auto gate = *pairingGate_;
    if (state_.kind != Kind::verifying) co_await gate.window->peerLeft(gate.key);
    awaitingOwner_ = true;
    auto name = DisplayName::sanitized(deviceName);
    const bool accepted = co_await gate.window->confirm(gate.key, gate.admission, gate.route, std::move(name));
    awaitingOwner_ = false;
    if (state_.kind == Kind::verifying) {
        if (accepted) co_return true;
        co_await refusePairing(gate.window->declineStatus(peerAppVersion_));
        co_return false;
    }
    co_await gate.window->settled(gate.key, false);
    co_return false;
}

asio::awaitable<void> HostSession::authenticate(protocol::AuthResponse response) {
    using Status = protocol::AuthResult::Status;
    const auto id = DeviceID::fromBytes(response.clientID);
    if (!id) {
        co_await refuseAuthentication(Status::unknownClient);
        co_return;
    }
    const auto& store = authority_->devices();
    const auto stored = co_await store->device(*id);
    if (!stored) {
        const bool revoked = co_await store->wasRevoked(*id);
        co_await refuseAuthentication(revoked ? Status::revoked : Status::unknownClient);
        co_return;
    }
    const auto transcript =
        AuthTranscript::make(configuration_.protocolVersion, configuration_.hostFingerprint, *id, challenge_);
    if (!transcript || !transcript->isSigned(stored->publicKey, response.signature)) {
        co_await refuseAuthentication(Status::invalidSignature);
        co_return;
    }
    Message reply(protocol::AuthResult{Status::accepted});
    co_await becomeAuthenticated(*id, std::move(reply));
}

asio::awaitable<void> HostSession::becomeAuthenticated(DeviceID device, Message reply) {
    if (state_.kind != Kind::verifying) co_return;
    const bool sharing = shares();
    auto self = shared_from_this();
    const auto registration = co_await authority_->registerSession(self, device, sharing);
    switch (registration) {
        case HostAuthority::Registration::admitted: {
            if (state_.kind != Kind::verifying) {
                co_await authority_->unregister(this);
                co_return;
            }
            setState(State::authenticated(device));
            unannounced_ = device;
            bool sent = co_await transmit(std::move(reply));
            if (sent) sent = co_await sendReach(device);
            if (!sent) {
                co_await shutAndConclude(SessionCloseReason::Kind::transportFailed, std::nullopt);
                co_return;
            }
            if (unannounced_ == device) announce();
            co_return;
        }
        case HostAuthority::Registration::notPaired:
            co_await rejectWith(RejectionReason::authenticationRefused(protocol::AuthResult::Status::revoked), Disconnect::Reason::pairingRevoked);
            co_return;
        case HostAuthority::Registration::replaced:
            co_await shutAndConcludeWith(SessionCloseReason::Kind::replacedByAnotherClient, Disconnect::Reason::replacedByAnotherClient);
            co_return;
        case HostAuthority::Registration::tooManyDevices:
            co_await rejectWith(RejectionReason::Kind::tooManyDevices, sharing ? Disconnect::Reason::tooManyDevices : Disconnect::Reason::hostBusy);
            co_return;
    }
}

// ---- reach push ------------------------------------------------------------------------------------------------

asio::awaitable<bool> HostSession::sendReach(DeviceID device) {
    const auto reach = configuration_.reach;
    if (!reach) co_return true;
    if (!peerCapabilities_ || !peerCapabilities_->isReachCapable()) co_return true;
    auto transport = transport_;
    const auto messages = co_await reach->messages(device, std::move(transport));
    for (const auto& message : messages) {
        if (state_ != State::authenticated(device)) co_return true;
        Message copy = message;
        const bool sent = co_await transmit(std::move(copy));
        if (!sent) co_return false;
        if (const auto* info = message.as<protocol::ReachInfo>()) reachPush_.sent = *info;
    }
    if (reachPush_.sent) {
        std::weak_ptr<HostSession> weak = weak_from_this();
        std::function<void()> callback = [weak] {
            if (auto self = weak.lock()) {
                asio::co_spawn(self->strand_, [](std::shared_ptr<HostSession> s) -> asio::awaitable<void> {
                    co_await s->reachInfoChanged();
                }(self), asio::detached);
            }
        };
        co_await reach->watchInfo(transport_.get(), std::move(callback));
        co_await reachInfoChanged();
    }
    co_return true;
}

asio::awaitable<void> HostSession::reachInfoChanged() {
    const auto reach = configuration_.reach;
    if (!reach || !reachPush_.sent) co_return;
    reachPush_.isStale = true;
    if (reachPush_.isSending) co_return;
    reachPush_.isSending = true;
    while (reachPush_.isStale && state_.kind == Kind::authenticated) {
        reachPush_.isStale = false;
        const auto info = co_await reach->info();
        if (reachPush_.sent == info) continue;
        reachPush_.sent = info;
        Message update(info);
        const bool sent = co_await transmit(std::move(update));
        if (!sent) break;
    }
    reachPush_.isSending = false;
}

// ---- sending and closing ---------------------------------------------------------------------------------------

asio::awaitable<bool> HostSession::transmit(Message message, std::optional<std::chrono::nanoseconds> within) {
    std::vector<std::uint8_t> frame;
    try {
        frame = message.encodedFrame();
    } catch (const protocol::ProtocolError&) {
        co_return false;
    }
    co_return co_await BoundedSend::send(std::move(frame), channel(message.channel()),
                                         within.value_or(configuration_.sendTimeout), configuration_.sleep);
}

asio::awaitable<void> HostSession::reject(RejectionReason reason, std::optional<Message> farewell) {
    if (state_.kind == Kind::closed) co_return;
    announce();
    emit(ConnectionEvent::rejected(reason));
    co_await shutAndConclude(SessionCloseReason::rejected(reason), std::move(farewell));
}

bool HostSession::shutNow(const SessionCloseReason& reason) {
    if (state_.kind == Kind::closed) return false;
    announce();
    setState({Kind::closed, std::nullopt});
    shutSwitch_->turnOn();
    if (pairingGate_) {
        asio::co_spawn(strand_, [](std::shared_ptr<SessionPairingWindow> window, GateKey key) -> asio::awaitable<void> {
            co_await window->peerLeft(key);
        }(pairingGate_->window, pairingGate_->key), asio::detached);
    }
    if (discardsBacklog(reason)) backlog_->turnOn();
    inner_.finish();
    std::function<void()> callback;
    {
        std::lock_guard lock(viewMutex_);
        callback = std::move(onShut_);
        onShut_ = nullptr;
    }
    if (callback) callback();
    return true;
}

asio::awaitable<void> HostSession::rejectWith(RejectionReason reason, Disconnect::Reason farewellReason) {
    std::optional<Message> farewell = disconnect(farewellReason);
    co_await reject(reason, std::move(farewell));
}

asio::awaitable<void> HostSession::shutAndConcludeWith(SessionCloseReason reason, Disconnect::Reason farewellReason) {
    std::optional<Message> farewell = disconnect(farewellReason);
    co_await shutAndConclude(reason, std::move(farewell));
}

asio::awaitable<void> HostSession::shutAndConclude(SessionCloseReason reason, std::optional<Message> farewell) {
    if (shutNow(reason)) co_await concludeBody(std::move(reason), std::move(farewell));
}

asio::awaitable<void> HostSession::concludeBody(SessionCloseReason reason, std::optional<Message> farewell) {
    // A paired device being stored is never cut off.
    if (auto task = write_; task && !task->result) co_await task->done.next();
    co_await authority_->unregister(this);
    if (farewell) co_await transmit(std::move(*farewell), configuration_.farewellTimeout);
    co_await transport_->close(transportReason(reason));
    tasksStopped_ = true;
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (const auto& signal : tasks) signal->emit(asio::cancellation_type::terminal);
    emit(ConnectionEvent::closed(reason));
    events_.finish();
    std::lock_guard lock(viewMutex_);
    hasConcluded_ = true;
}

void HostSession::finishWithoutWaiting(SessionCloseReason reason, std::optional<Message> farewell) {
    asio::co_spawn(strand_, [](std::shared_ptr<HostSession> self, SessionCloseReason r,
                               std::optional<Message> f) -> asio::awaitable<void> {
        co_await self->concludeBody(std::move(r), std::move(f));
    }(shared_from_this(), std::move(reason), std::move(farewell)), asio::detached);
}

}  // namespace velmor::transport
