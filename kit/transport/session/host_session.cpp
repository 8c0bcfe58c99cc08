/*
 * Runs the host's end of one client connection, from address check and hello through pairing or
 * authentication to message delivery and close. Readers for the two channels pass decoded messages
 * to core_, which decides a step, and carryOut performs it by replying, delivering, asking the
 * authority or ending the session. Session work runs on strand_, and state changes in core_ are
 * also made under viewMutex_, so that the views can read them from elsewhere. A coroutine that
 * waits must look at the state again afterwards, because the session may have shut meanwhile.
 * Ending has two halves: shutNow closes the state without suspending, then concludeBody waits for
 * the farewell and the transport and finishes the events.
 */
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
#include "kit/support/actor_call.hpp"
#include "kit/transport/session/bounded_send.hpp"
#include "kit/transport/session/channel_reader.hpp"
#include "kit/transport/core/display_name.hpp"
#include "kit/transport/session/host_reach.hpp"
#include "kit/transport/core/identity.hpp"

namespace velmor::transport {

using support::onStrand;

namespace {

using protocol::Disconnect;
using protocol::Message;
using Kind = HostSession::State::Kind;

// Counts session objects, not open connections: a closed session still counts until its last
// shared_ptr is gone.
std::atomic<std::int64_t> liveSessions{0};

Message disconnect(Disconnect::Reason reason) { return Message(Disconnect{reason, {}}); }

// Reduces the detailed session reason to the coarser code the transport takes, so a
// handshakeTimeout rejection goes out as authenticationFailed. The rejected case relies on
// rejection() being set for that kind. The returns after the switches cover a value that matches
// no case.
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
                // Reached only after the token or the proof was accepted, and closed as normal,
                // whereas tooManyHandshakes above counts as failure.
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

// Tells whether messages received but not yet read are thrown away. For the other reasons, such as
// transportEnded or receiveBufferOverflow, the owner can still read what arrived before the end.
bool discardsBacklog(const SessionCloseReason& reason) {
    return reason.kind() == SessionCloseReason::Kind::localClose || reason.kind() == SessionCloseReason::Kind::revoked ||
           reason.kind() == SessionCloseReason::Kind::replacedByAnotherClient;
}

}  // namespace

asio::awaitable<std::optional<Message>> HostSessionMessages::next() {
    if (backlog_->discarded()) co_return std::nullopt;
    auto message = co_await inner_.next();
    if (!message) co_return std::nullopt;
    // The message has left the buffer, so its text stops counting against the limit even if the
    // next check drops it.
    text_->remove(*message);
    // Checked again because the session may have been closed or revoked while next() was waiting,
    // and a message taken out after that must not reach the owner.
    if (backlog_->discarded()) co_return std::nullopt;
    co_return message;
}

// A session has to be owned by a shared_ptr from the start, since its methods call
// shared_from_this(), which throws on an object without one.
std::shared_ptr<HostSession> HostSession::make(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                                               std::shared_ptr<HostAuthority> authority,
                                               HostConfiguration configuration) {
    return std::shared_ptr<HostSession>(
        new HostSession(std::move(executor), std::move(transport), std::move(authority), std::move(configuration)));
}

// The buffer sizes are raised to their minimum before the cast, because a negative setting cast to
// size_t would turn into a huge capacity. A setting of -1 gives room for 2 events and 1 message.
HostSession::HostSession(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                         std::shared_ptr<HostAuthority> authority, HostConfiguration configuration)
    : strand_(asio::make_strand(std::move(executor))),
      transport_(std::move(transport)),
      authority_(std::move(authority)),
      configuration_(std::move(configuration)),
      events_(support::Buffering::newest(static_cast<std::size_t>(std::max(configuration_.maxBufferedEvents, 2)))),
      inner_(support::Buffering::oldest(static_cast<std::size_t>(std::max(configuration_.maxBufferedMessages, 1)))),
      textBacklog_(std::make_shared<TextBacklog>(configuration_.maxBufferedTextBytes)),
      core_(configuration_) {
    ++liveSessions;
}

HostSession::~HostSession() { --liveSessions; }

std::int64_t HostSession::liveSessionCount() noexcept { return liveSessions.load(); }

// ---- views --------------------------------------------------------------------------------------------------

HostSession::State HostSession::state() const {
    // Pairs with the locks around core_ changes on the strand. The caller gets a copy, which may
    // be out of date as soon as the lock is released.
    std::lock_guard lock(viewMutex_);
    return core_.state();
}
std::optional<protocol::Capabilities> HostSession::capabilities() const {
    std::lock_guard lock(viewMutex_);
    return core_.capabilities();
}
std::optional<protocol::PeerCapabilities> HostSession::peerCapabilities() const {
    std::lock_guard lock(viewMutex_);
    return core_.peerCapabilities();
}
std::int64_t HostSession::droppedUnauthenticatedCount() const {
    std::lock_guard lock(viewMutex_);
    return core_.droppedUnauthenticatedCount();
}
std::int64_t HostSession::unauthenticatedPingCount() const {
    std::lock_guard lock(viewMutex_);
    return core_.unauthenticatedPingCount();
}
// Becomes true later than the closed state: the state closes in shutNow, this only at the end of
// concludeBody, once the transport is closed and the events are finished.
bool HostSession::hasConcluded() const {
    std::lock_guard lock(viewMutex_);
    return hasConcluded_;
}
// Set this before the session can shut. shutNow takes the callback out and calls it once, and
// later attempts to shut return before they get that far.
void HostSession::setOnShut(std::function<void()> callback) {
    std::lock_guard lock(viewMutex_);
    onShut_ = std::move(callback);
}

bool HostSession::shares() const {
    return core_.shares();
}

// The authenticated event is held back in unannounced_ until the reply and reach messages are out.
// reject and shutNow call this too, so an authenticated device is still announced before the event
// that ends it. Clearing the field before emitting keeps the event from going out twice.
void HostSession::announce() {
    if (unannounced_) {
        const auto device = *unannounced_;
        unannounced_.reset();
        emit(ConnectionEvent::authenticated(device));
    }
}

void HostSession::restrictToPairing() {
    std::lock_guard lock(viewMutex_);
    core_.restrictToPairing();
}

std::shared_ptr<ByteChannel> HostSession::channel(protocol::Channel channel) const {
    return channel == protocol::Channel::control ? transport_->control() : transport_->input();
}

// Registers a cancellation signal for a background coroutine. The coroutine holds the same
// shared_ptr, so the signal outlives tasks_ being emptied in concludeBody, which is where the
// signals are fired.
std::shared_ptr<asio::cancellation_signal> HostSession::track() {
    auto signal = std::make_shared<asio::cancellation_signal>();
    tasks_.push_back(signal);
    return signal;
}

// ---- public operations ---------------------------------------------------------------------------------------

asio::awaitable<void> HostSession::start() {
    // The lambda takes the session as a parameter instead of capturing it: parameters are copied
    // into the coroutine frame, while captures live in the lambda object, which may be gone when
    // the coroutine resumes. The other lambdas run as coroutines here follow the same rule.
    co_await onStrand(strand_, [](std::shared_ptr<HostSession> self) -> asio::awaitable<void> {
        co_await self->startBody();
    }(shared_from_this()));
}

asio::awaitable<void> HostSession::usePairingGate(TypedPairingGate gate) {
    co_await onStrand(strand_, [](std::shared_ptr<HostSession> self, TypedPairingGate g) -> asio::awaitable<void> {
        // Gate and restriction are set without a suspension between them, so no other work on the
        // strand sees one without the other.
        self->pairingGate_ = std::move(g);
        self->restrictToPairing();
        co_return;
    }(shared_from_this(), std::move(gate)));
}

asio::awaitable<void> HostSession::send(Message message) {
    co_await onStrand(strand_, [](std::shared_ptr<HostSession> self, Message m) -> asio::awaitable<void> {
        // The checks run on the strand, so the state cannot change between them and the encoding.
        // Only an authenticated session may send, messages that need no authentication are left to
        // the session itself, and client-to-host types are refused.
        if (self->core_.state().kind != Kind::authenticated) throw SessionError(SessionError::Kind::notReady);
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
        // The caller learns of the failure by exception. This method does not shut the session,
        // unlike a failed reply during the handshake.
        if (!sent) throw SessionError(SessionError::Kind::transportFailed);
    }(shared_from_this(), std::move(message)));
}

// If another path has already shut the session, this returns at once and does not wait for that
// path to conclude.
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

// The first half of closing, for a caller that has something to do before the slow half. Whoever
// gets true must follow with conclude, or the transport stays open and the events never finish. On
// false somebody else owns the ending, and conclude must not be called, since concludeBody does
// not guard against a second run.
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

// Answers whether the session has given up, or is giving up, its place among the waiting
// handshakes. A session that is verifying or authenticated has got too far and is kept. One that
// still owes its hello or credentials is rejected with hostBusy.
asio::awaitable<bool> HostSession::evictIfStillWaiting() {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostSession> self) -> asio::awaitable<bool> {
        switch (self->core_.state().kind) {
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
        // Does what reject() would, except that the conclusion runs in its own coroutine. The
        // caller gets its answer without waiting for the farewell and the transport.
        if (self->shutNow(SessionCloseReason::rejected(reason))) {
            self->finishWithoutWaiting(SessionCloseReason::rejected(reason), disconnect(Disconnect::Reason::hostBusy));
        }
        co_return true;
    }(shared_from_this()));
}

// Returns before anything has happened: the close is queued on the strand, and the spawned
// coroutine keeps the session alive until it has run. Unread messages are dropped for this reason,
// as discardsBacklog decides.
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
    // Makes a second start, or a start after close, do nothing.
    if (core_.state().kind != Kind::idle) co_return;
    const auto address = transport_->remoteAddress();
    // A transport that cannot name its remote address is refused like a forbidden one. No farewell
    // is sent in either case.
    if (!address || !configuration_.addressPolicy.allows(*address)) {
        co_await reject(RejectionReason::Kind::addressNotAllowed, std::nullopt);
        co_return;
    }
    // A relayed peer passed the policy by its relay's address; its limits count where it really is.
    const auto source = transport_->sourceAddress().value_or(*address);
    {
        std::lock_guard lock(viewMutex_);
        // Opened before the authority hears of the session. evictIfStillWaiting leaves an idle
        // session as it is, so one registered while idle could be reported as gone and still carry
        // on.
        core_.open();
    }
    auto self = shared_from_this();
    const bool admitted = co_await authority_->beginHandshake(self, source);
    if (!admitted) {
        co_await rejectWith(RejectionReason::Kind::tooManyHandshakes, Disconnect::Reason::hostBusy);
        co_return;
    }
    // The session may have shut while the authority was admitting it, and its conclusion may have
    // unregistered it before the registration took place. Unregistering once more leaves no dead
    // entry behind.
    if (core_.state().kind != Kind::awaitingHello) {
        co_await authority_->unregister(this);
        co_return;
    }
    emit(ConnectionEvent::connected(source));
    {
        std::lock_guard lock(viewMutex_);
        // The handshake timer's sleep measures the time from here on.
        core_.startDeadline(std::chrono::nanoseconds::zero());
    }
    // Started before the hello is sent, so a peer that is slow to take the hello uses up its own
    // handshake time.
    asio::co_spawn(strand_, handshakeTimer(shared_from_this(), track()), asio::detached);

    const protocol::Hello hello{configuration_.protocolVersion, protocol::PeerRole::host, configuration_.appVersion,
                                configuration_.capabilities};
    Message helloMessage(hello);
    const bool helloSent = co_await transmit(std::move(helloMessage));
    if (!helloSent) {
        co_await shutAndConclude(SessionCloseReason::Kind::transportFailed, std::nullopt);
        co_return;
    }
    // A session that shut during the send gets no readers. They could be tracked after
    // concludeBody had emptied tasks_, and would then never be cancelled.
    if (core_.state().kind == Kind::awaitingHello) {
        for (const auto channel : protocol::allChannels) startReader(channel);
    }
}

// The self parameter keeps the session alive while the coroutine uses its members, and stop keeps
// the signal alive while the sleep is bound to its slot. Cancelling the sleep surfaces as a
// system_error, which ends the timer quietly.
asio::awaitable<void> HostSession::handshakeTimer(std::shared_ptr<HostSession> self,
                                                  std::shared_ptr<asio::cancellation_signal> stop) {
    try {
        co_await asio::co_spawn(strand_, configuration_.sleep(configuration_.handshakeTimeout),
                                asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
    } catch (const std::system_error&) {
        co_return;
    }
    // A sleep that ended just before the cancellation gets past the catch, so the flag is checked
    // as well.
    if (tasksStopped_) co_return;
    // The sleep measured the handshake time: its end is the deadline.
    std::optional<HostStep> step;
    {
        std::lock_guard lock(viewMutex_);
        // core_ decides whether the timeout still matters. With no deadline, or no step in return,
        // the timer just ends.
        if (const auto deadline = core_.deadline()) step = core_.expire(*deadline);
    }
    if (step) co_await carryOut(std::move(*step));
    (void)self;
}

// Ties a channel's read loop to the session through callbacks. They hold the session strongly, so
// it lives at least as long as its readers. closed is true from shutNow on, stopped only after
// concludeBody has closed the transport. decode takes the lock because it works on core_, which
// the views read.
void HostSession::startReader(protocol::Channel which) {
    auto self = shared_from_this();
    ChannelReader reader{
        .stopped = [self] { return self->tasksStopped_; },
        .closed = [self] { return self->core_.state().kind == Kind::closed; },
        .decode =
            [self, which](std::span<const std::uint8_t> bytes) {
                std::lock_guard lock(self->viewMutex_);
                return self->core_.decode(which, bytes);
            },
        .malformed = [self] { return self->carryOut(HostHandshake::malformed()); },
        .handle = [self](Message message) { return self->handle(std::move(message)); },
        .ended = [self, which](bool failed) { return self->channelEnded(which, failed); },
    };
    asio::co_spawn(strand_, readChannel(std::move(reader), channel(which), track()), asio::detached);
}

// A failure on either channel ends the session. A clean end does so on the control channel, but on
// the input channel only while a gated pairing is unfinished; otherwise the session goes on
// without input. No farewell is sent in these cases.
asio::awaitable<void> HostSession::channelEnded(protocol::Channel channel, bool failed) {
    if (failed) {
        co_await shutAndConclude(SessionCloseReason::Kind::transportFailed, std::nullopt);
    } else if (channel == protocol::Channel::control) {
        co_await shutAndConclude(SessionCloseReason::Kind::transportEnded, std::nullopt);
    } else if (pairingGate_ && core_.state().kind != Kind::authenticated) {
        co_await shutAndConclude(SessionCloseReason::Kind::transportEnded, std::nullopt);
    }
}

// ---- dispatch --------------------------------------------------------------------------------------------------

asio::awaitable<void> HostSession::handle(Message message) {
    // Only a ping's answer is stamped with the clock.
    const auto now = message.type() == protocol::MessageType::ping ? configuration_.monotonicMicros() : 0;
    std::optional<HostStep> step;
    {
        // The lock covers only the decision. carryOut runs after its release because it can
        // suspend and reaches functions that take viewMutex_ themselves.
        std::lock_guard lock(viewMutex_);
        step = core_.handle(std::move(message), now);
    }
    if (step) co_await carryOut(std::move(*step));
}

// Performs the single step core_ chose. HostReject reports a rejected event before closing, while
// HostEnd closes without one. A reply that cannot be sent is treated as a failed transport.
asio::awaitable<void> HostSession::carryOut(HostStep step) {
    if (auto* refusal = std::get_if<HostReject>(&step)) {
        co_await reject(refusal->reason, std::move(refusal->farewell));
    } else if (auto* end = std::get_if<HostEnd>(&step)) {
        co_await shutAndConclude(end->reason, std::move(end->farewell));
    } else if (auto* reply = std::get_if<HostReply>(&step)) {
        const bool sent = co_await transmit(std::move(reply->message));
        if (!sent) co_await shutAndConclude(SessionCloseReason::Kind::transportFailed, std::nullopt);
    } else if (auto* delivery = std::get_if<HostDeliver>(&step)) {
        co_await deliver(std::move(delivery->message));
    } else if (std::holds_alternative<HostHelloTaken>(step)) {
        co_await helloTaken();
    } else if (auto* pairing = std::get_if<HostPairing>(&step)) {
        co_await pair(std::move(*pairing));
    } else if (auto* lookUp = std::get_if<HostLookUp>(&step)) {
        co_await authenticate(std::move(*lookUp));
    }
}

asio::awaitable<void> HostSession::deliver(Message message) {
    // The text is counted before the message is queued. In the other order the owner could read
    // the message and call remove before it had been added.
    if (!textBacklog_->add(message)) {
        co_await shutAndConcludeWith(SessionCloseReason::Kind::receiveBufferOverflow, Disconnect::Reason::internalError);
        co_return;
    }
    // A message that does not fit ends the session instead of being dropped silently, and its text
    // is taken off the count again because no reader will do so.
    if (inner_.push(message) != support::PushResult::enqueued) {
        textBacklog_->remove(message);
        co_await shutAndConcludeWith(SessionCloseReason::Kind::receiveBufferOverflow, Disconnect::Reason::internalError);
    }
}

// ---- handshake steps -------------------------------------------------------------------------------------------

asio::awaitable<void> HostSession::helloTaken() {
    co_await authority_->handshakeSaidHello(this);
    // The wait for the authority may have outlived the handshake, and a challenge makes sense only
    // while credentials are still expected.
    if (core_.state().kind != Kind::awaitingCredentials) co_return;
    const bool sent = co_await transmit(core_.challengeMessage());
    if (!sent) co_await shutAndConclude(SessionCloseReason::Kind::transportFailed, std::nullopt);
}

asio::awaitable<void> HostSession::refusePairing(protocol::PairResponse::Status status) {
    co_await carryOut(HostHandshake::refusePairing(status));
}

// The token is checked first, spent only once there is room and the session is still alive, and
// only then is the owner asked and the device stored. A full host therefore costs the user no
// token, but an owner's refusal does, since the token is spent by then.
asio::awaitable<void> HostSession::pair(HostPairing pairing) {
    using Status = protocol::PairResponse::Status;
    using Outcome = PairingTokenStore::Outcome;
    const auto& request = pairing.request;
    const auto device = pairing.device;
    const auto& tokens = authority_->tokens();
    switch (tokens->validate(request.token)) {
        case Outcome::notActive:
            co_await refusePairing(Status::pairingNotActive);
            co_return;
        case Outcome::expired:
            co_await refusePairing(Status::expiredToken);
            co_return;
        case Outcome::mismatch:
            // At this first check only a mismatch is reported to the window; inactive and expired
            // tokens are refused without it.
            if (pairingGate_) co_await pairingGate_->window->recordWrongCode();
            co_await refusePairing(Status::invalidToken);
            co_return;
        case Outcome::accepted:
            break;
    }
    // Read once, so that the question to the authority and the farewell agree: a refused peer is
    // told tooManyDevices if sharing is true and hostBusy if not.
    const bool sharing = shares();
    const bool room = co_await authority_->hasRoom(device, sharing);
    if (!room) {
        co_await rejectWith(RejectionReason::Kind::tooManyDevices, sharing ? Disconnect::Reason::tooManyDevices : Disconnect::Reason::hostBusy);
        co_return;
    }
    // A session that ended while the authority answered must not use up the token.
    if (core_.state().kind != Kind::verifying) co_return;
    // The outcome is examined again because the token may have expired or been used by another
    // session while hasRoom was awaited. The earlier check reserved nothing.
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
    // The cast yields null when the token has no typed owner or one of another type. ownerConfirms
    // then goes by the gate already set, or asks nobody if there is none.
    auto typedOwner = std::dynamic_pointer_cast<SessionPairingWindow>(spent.typedOwner);
    const bool confirmed = co_await ownerConfirms(request.deviceName, std::move(typedOwner));
    if (!confirmed) co_return;

    PairedDevice paired{device, DisplayName::sanitized(request.deviceName), request.publicKey, configuration_.now()};
    auto task = std::make_shared<StoreTask>();
    // Published in write_ so that concludeBody can find the write and wait for it. The write runs
    // in its own coroutine, apart from this one.
    write_ = task;
    auto self = shared_from_this();
    asio::co_spawn(strand_, storeDevice(self, std::move(paired), task), asio::detached);
    // storeDevice sets result before it finishes done, so after this wait the result can be read.
    // If it is already there, nothing is awaited.
    if (!task->result) co_await task->done.next();
    const bool stored = task->result.value_or(false);
    if (write_ == task) write_.reset();

    if (stored) {
        if (pairingGate_) {
            const auto window = pairingGate_->window;
            const auto key = pairingGate_->key;
            // If the session shut during the write, the window is told that the pairing did not
            // complete, although the device remains stored. Window and key are copied first
            // because pairingGate_ may change during the wait.
            co_await window->settled(key, core_.state().kind == Kind::verifying);
        }
        const auto id = device.bytes();
        Message reply(protocol::PairResponse{Status::accepted, std::vector<std::uint8_t>(id.begin(), id.end())});
        // The reply is handed over, not sent here: the client hears of its acceptance only once
        // the authority has admitted the session.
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

// Turns a failed write into result false, so pair() can answer the client. The paired event is
// emitted before result is set, which puts it ahead of the authenticated event that pair() leads
// to.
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
    if (stored && core_.state().kind != Kind::closed) emit(ConnectionEvent::paired(device.id));
    task->result = stored;
    task->done.finish();
    (void)self;
}

// Returns true if no gate is set, or if the owner accepted while the session was still verifying.
// On false the refusal or the settling has already been done here, so the caller only has to stop.
asio::awaitable<bool> HostSession::ownerConfirms(const std::string& deviceName,
                                                 std::shared_ptr<SessionPairingWindow> owner) {
    if (!pairingGate_ && owner) {
        // A session without a gate of its own takes the one belonging to the window that issued
        // the token, and is restricted to pairing from then on.
        pairingGate_ = owner->localGate();
        if (pairingGate_) restrictToPairing();
    }
    if (!pairingGate_) co_return true;
    const auto gate = *pairingGate_;
    // shutNow reports a departure only for a gate that was set at that time, so a session that
    // shut earlier is reported here.
    if (core_.state().kind != Kind::verifying) co_await gate.window->peerLeft(gate.key);
    {
        // Released before the wait for the owner. A mutex held across a suspension would block the
        // views and might be unlocked on another thread.
        std::lock_guard lock(viewMutex_);
        core_.setAwaitingOwner(true);
    }
    auto name = DisplayName::sanitized(deviceName);
    const bool accepted = co_await gate.window->confirm(gate.key, gate.admission, gate.route, std::move(name));
    {
        std::lock_guard lock(viewMutex_);
        core_.setAwaitingOwner(false);
    }
    if (core_.state().kind == Kind::verifying) {
        if (accepted) co_return true;
        co_await refusePairing(gate.window->declineStatus(core_.peerAppVersion()));
        co_return false;
    }
    // The session ended while the owner was deciding. Even an accepted pairing is settled as
    // failed, and the device is not stored.
    co_await gate.window->settled(gate.key, false);
    co_return false;
}

// Finds the stored key for the claimed device and checks the client's signature with it. A device
// that is not stored is told whether it was revoked or was never known. The state is not checked
// after the store's answers, because reject and becomeAuthenticated both do that themselves.
asio::awaitable<void> HostSession::authenticate(HostLookUp lookUp) {
    using Status = protocol::AuthResult::Status;
    const auto& store = authority_->devices();
    const auto stored = co_await store->device(lookUp.device);
    if (!stored) {
        const bool revoked = co_await store->wasRevoked(lookUp.device);
        co_await carryOut(HostHandshake::refuseAuthentication(revoked ? Status::revoked : Status::unknownClient));
        co_return;
    }
    if (auto refusal = core_.checkProof(lookUp.device, stored->publicKey, lookUp.signature)) {
        co_await carryOut(std::move(*refusal));
        co_return;
    }
    Message reply(protocol::AuthResult{Status::accepted});
    co_await becomeAuthenticated(lookUp.device, std::move(reply));
}

// Common end of pairing and authentication. The authority must admit the session before core_
// changes state, and the state is checked on both sides of that wait. If the session shut in
// between, the fresh registration is taken back.
asio::awaitable<void> HostSession::becomeAuthenticated(DeviceID device, Message reply) {
    if (core_.state().kind != Kind::verifying) co_return;
    const bool sharing = shares();
    auto self = shared_from_this();
    const auto registration = co_await authority_->registerSession(self, device, sharing);
    switch (registration) {
        case HostAuthority::Registration::admitted: {
            if (core_.state().kind != Kind::verifying) {
                co_await authority_->unregister(this);
                co_return;
            }
            {
                std::lock_guard lock(viewMutex_);
                // Comes before the reply, so a client message sent straight after it finds the
                // session already authenticated.
                core_.authenticate(device);
            }
            unannounced_ = device;
            bool sent = co_await transmit(std::move(reply));
            if (sent) sent = co_await sendReach(device);
            if (!sent) {
                co_await shutAndConclude(SessionCloseReason::Kind::transportFailed, std::nullopt);
                co_return;
            }
            // The sends above can overlap with a shut, which announces the device itself. The
            // comparison then fails and no second event goes out.
            if (unannounced_ == device) announce();
            co_return;
        }
        // The device was removed from the paired ones between the look-up or the write and the
        // registration, so it is refused as revoked.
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
    if (!core_.peerCapabilities() || !core_.peerCapabilities()->isReachCapable()) co_return true;
    auto transport = transport_;
    const auto messages = co_await reach->messages(device, std::move(transport));
    for (const auto& message : messages) {
        if (core_.state() != State::authenticated(device)) co_return true;
        Message copy = message;
        const bool sent = co_await transmit(std::move(copy));
        if (!sent) co_return false;
        // Remembers the last info the client was given. It is what later updates are compared
        // with, and without it reachInfoChanged sends nothing.
        if (const auto* info = message.as<protocol::ReachInfo>()) reachPush_.sent = *info;
    }
    if (reachPush_.sent) {
        // The callback is kept by reach, so it holds the session weakly and does nothing once the
        // session is gone. The work is moved to the strand because the callback may come from
        // another thread.
        std::weak_ptr<HostSession> weak = weak_from_this();
        std::function<void()> callback = [weak] {
            if (auto self = weak.lock()) {
                asio::co_spawn(self->strand_, [](std::shared_ptr<HostSession> s) -> asio::awaitable<void> {
                    co_await s->reachInfoChanged();
                }(self), asio::detached);
            }
        };
        co_await reach->watchInfo(transport_.get(), std::move(callback));
        // Catches a change that happened after the messages were built but before the watch was in
        // place.
        co_await reachInfoChanged();
    }
    co_return true;
}

// Merges bursts of changes into few messages. If three changes arrive while one update is being
// sent, each sets isStale and returns at the isSending check; the running loop then fetches the
// info once more and sends only that latest value.
asio::awaitable<void> HostSession::reachInfoChanged() {
    const auto reach = configuration_.reach;
    if (!reach || !reachPush_.sent) co_return;
    reachPush_.isStale = true;
    if (reachPush_.isSending) co_return;
    reachPush_.isSending = true;
    while (reachPush_.isStale && core_.state().kind == Kind::authenticated) {
        // Cleared before the info is fetched, so a change during the fetch or the send causes
        // another round.
        reachPush_.isStale = false;
        const auto info = co_await reach->info();
        // Changes that cancel each other out leave the info equal to what the client has, and
        // nothing is sent.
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
    // Stops a session that has already ended from reporting a rejected event afterwards.
    if (core_.state().kind == Kind::closed) co_return;
    announce();
    emit(ConnectionEvent::rejected(reason));
    co_await shutAndConclude(SessionCloseReason::rejected(reason), std::move(farewell));
}

// Has no suspension, so the closed state, the switches and the finished inbox take effect as one
// step on the strand. Only the first caller gets true, and with it the duty to conclude.
bool HostSession::shutNow(const SessionCloseReason& reason) {
    if (core_.state().kind == Kind::closed) return false;
    announce();
    {
        std::lock_guard lock(viewMutex_);
        core_.close();
    }
    shutSwitch_->turnOn();
    if (pairingGate_) {
        // Spawned because this function cannot wait. The coroutine gets its own copies of window
        // and key and does not need the session.
        asio::co_spawn(strand_, [](std::shared_ptr<SessionPairingWindow> window, GateKey key) -> asio::awaitable<void> {
            co_await window->peerLeft(key);
        }(pairingGate_->window, pairingGate_->key), asio::detached);
    }
    // Turned on before the inbox is finished, so a reader woken by the finish already sees that
    // the backlog is discarded.
    if (discardsBacklog(reason)) backlog_->turnOn();
    inner_.finish();
    std::function<void()> callback;
    {
        std::lock_guard lock(viewMutex_);
        // Taken out under the lock but called after its release, so the callback can use the
        // session's views without blocking on viewMutex_.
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

// The first reason wins: if the session is already shut, this reason and its farewell are dropped.
asio::awaitable<void> HostSession::shutAndConclude(SessionCloseReason reason, std::optional<Message> farewell) {
    if (shutNow(reason)) co_await concludeBody(std::move(reason), std::move(farewell));
}

// The order matters. The session leaves the authority first, the farewell needs a transport that
// is still open, and the background tasks are stopped only after the close. The closed event comes
// last, directly before the event stream finishes.
asio::awaitable<void> HostSession::concludeBody(SessionCloseReason reason, std::optional<Message> farewell) {
    // A paired device being stored is never cut off.
    if (auto task = write_; task && !task->result) co_await task->done.next();
    co_await authority_->unregister(this);
    // The result is ignored, because a lost farewell must not prevent the close. The separate
    // timeout limits how long an unresponsive peer can delay it.
    if (farewell) co_await transmit(std::move(*farewell), configuration_.farewellTimeout);
    co_await transport_->close(transportReason(reason));
    // Set before the signals fire, so a coroutine that wakes up from one, or was about to resume
    // anyway, sees that it has to stop.
    tasksStopped_ = true;
    // Moved out first because emitting can run handlers at once, and they must not change the list
    // being walked.
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (const auto& signal : tasks) signal->emit(asio::cancellation_type::terminal);
    emit(ConnectionEvent::closed(reason));
    events_.finish();
    std::lock_guard lock(viewMutex_);
    hasConcluded_ = true;
}

// For callers that must not wait: the spawned coroutine holds the session until the conclusion is
// done. As with conclude, the session has to be shut first.
void HostSession::finishWithoutWaiting(SessionCloseReason reason, std::optional<Message> farewell) {
    asio::co_spawn(strand_, [](std::shared_ptr<HostSession> self, SessionCloseReason r,
                               std::optional<Message> f) -> asio::awaitable<void> {
        co_await self->concludeBody(std::move(r), std::move(f));
    }(shared_from_this(), std::move(reason), std::move(farewell)), asio::detached);
}

}  // namespace velmor::transport

