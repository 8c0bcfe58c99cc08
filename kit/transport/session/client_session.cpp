/*
 * Runs the device's session as coroutines on strand_: a reader per channel, timers and the owner's
 * calls. Bytes pass from a reader through core_, and carryOut() turns the step it returns into a
 * send, a delivery or an ending. connect() starts the control reader and waits on connectResult_;
 * the input reader follows once the host has accepted. Endings meet in finishBody(), which
 * releases a waiting connect() and open pings before it closes the transport. The session's state
 * changes on the strand, and what the getters read is written under viewMutex_.
 */
#include "kit/transport/session/client_session.hpp"

#include <atomic>
#include <limits>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/support/error.hpp"
#include "kit/support/actor_call.hpp"
#include "kit/transport/session/bounded_send.hpp"
#include "kit/transport/session/channel_reader.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::transport {

using support::onStrand;

namespace {

using protocol::Disconnect;
using protocol::Message;
using protocol::MessageType;
using ErrorKind = ClientSessionError::Kind;

// Atomic because sessions on different strands share it and may be built and destroyed on
// different threads.
std::atomic<std::int64_t> liveClientSessions{0};

Message sessionFarewell(Disconnect::Reason reason) { return Message(Disconnect{reason, {}}); }
Message leaveFarewell() { return sessionFarewell(Disconnect::Reason::userRequested); }

// idle does not count: finishBody() uses this to decide whether a connect() is waiting, and
// connectBody() resolves the outcome itself when it ends a session that is still idle.
bool inHandshake(ClientSessionState s) {
    return s == ClientSessionState::awaitingHello || s == ClientSessionState::awaitingChallenge ||
           s == ClientSessionState::awaitingVerdict;
}

// Sleeps through `sleep`, cancellable only through `stop`. False when cancelled.
asio::awaitable<bool> sleepUnless(const support::Sleep& sleep, std::chrono::nanoseconds duration,
                                  const std::shared_ptr<asio::cancellation_signal>& stop) {
    auto executor = co_await asio::this_coro::executor;
    bool completed = true;
    try {
        // Spawning the sleep gives it a slot of its own; awaited directly, it would share the
        // calling coroutine's cancellation. A std::system_error from it counts as cancelled, while
        // other exceptions pass to the caller.
        co_await asio::co_spawn(executor, sleep(duration), asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
    } catch (const std::system_error&) {
        completed = false;
    }
    co_return completed;
}

}  // namespace

// A session has to be owned by a shared_ptr, because connect(), the readers and the timers call
// shared_from_this() to keep it alive while they are suspended.
std::shared_ptr<ClientSession> ClientSession::make(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                                                   ClientIdentity identity, ClientConfiguration configuration) {
    return std::shared_ptr<ClientSession>(
        new ClientSession(std::move(executor), std::move(transport), std::move(identity), std::move(configuration)));
}

// configuration_ must be declared before messages_ and core_: both are built from it, and members
// are initialized in declaration order.
ClientSession::ClientSession(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                             ClientIdentity identity, ClientConfiguration configuration)
    : strand_(asio::make_strand(std::move(executor))),
      transport_(std::move(transport)),
      configuration_(std::move(configuration)),
      messages_(support::Buffering::oldest(configuration_.messageBufferCapacity())),
      core_(std::move(identity), configuration_) {
    ++liveClientSessions;
}

ClientSession::~ClientSession() { --liveClientSessions; }

std::int64_t ClientSession::liveSessionCount() noexcept { return liveClientSessions.load(); }

ClientSession::State ClientSession::state() const {
    // The strand writes core_ under this lock and may read it without, being the only writer;
    // callers on other threads need the lock. The same holds for the getters below.
    std::lock_guard lock(viewMutex_);
    return core_.state();
}
std::optional<ClientSessionError> ClientSession::closeReason() const {
    std::lock_guard lock(viewMutex_);
    return closeReason_;
}
LinkEstimator ClientSession::link() const {
    std::lock_guard lock(viewMutex_);
    return link_;
}
bool ClientSession::hasSentProof() const {
    std::lock_guard lock(viewMutex_);
    return core_.hasSentProof();
}
std::size_t ClientSession::trackedTaskCount() const {
    std::lock_guard lock(viewMutex_);
    return trackedTasks_;
}
std::uint64_t ClientSession::keepalivesSent() const {
    std::lock_guard lock(viewMutex_);
    return keepalivesSent_;
}
// The task and tasks_ share the signal, which finishBody() emits. Entries stay until then even if
// their task has ended, so the count only grows: 2 after connectBody() (control reader and
// handshake timer), 3 when becomeReady() adds the input reader, more with keepalives or pinging.
std::shared_ptr<asio::cancellation_signal> ClientSession::track() {
    auto signal = std::make_shared<asio::cancellation_signal>();
    tasks_.push_back(signal);
    std::lock_guard lock(viewMutex_);
    trackedTasks_ = tasks_.size();
    return signal;
}

std::shared_ptr<ByteChannel> ClientSession::channel(protocol::Channel channel) const {
    return channel == protocol::Channel::control ? transport_->control() : transport_->input();
}

asio::awaitable<bool> ClientSession::transmit(Message message) {
    // False covers a message that cannot be encoded as well as a channel that fails. The session
    // is left as it is, so the caller decides what the loss means: sendProof() ends the session,
    // measureRoundTrip() fails one ping.
    std::vector<std::uint8_t> frame;
    try {
        frame = message.encodedFrame();
    } catch (const protocol::ProtocolError&) {
        co_return false;
    }
    try {
        co_await channel(message.channel())->send(std::move(frame));
    } catch (const support::Error&) {
        co_return false;
    } catch (const std::system_error&) {
        co_return false;
    }
    co_return true;
}

// ---- connect ---------------------------------------------------------------------------------------------------

asio::awaitable<ClientEstablished> ClientSession::connect(ClientCredentials credentials) {
    auto self = shared_from_this();
    // A second connect() throws invalidState out of this call and never gets to wait for an
    // outcome.
    co_await onStrand(strand_, [](std::shared_ptr<ClientSession> s, ClientCredentials c) -> asio::awaitable<void> {
        co_await s->connectBody(std::move(c));
    }(self, std::move(credentials)));

    // Waiting for the outcome: the caller's cancellation does not end the wait; with
    // `cancelClosesHandshake` it leaves the handshake, whose outcome then ends the wait.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    const bool leavesOnCancel = configuration_.cancelClosesHandshake;
    // Remembered so that the caller's own setting can be put back after the wait.
    const bool previousThrow = co_await asio::this_coro::throw_if_cancelled();
    if (leavesOnCancel && cancellation.slot().is_connected()) {
        // Weak, so a handler sitting in the caller's slot does not keep the session alive.
        std::weak_ptr<ClientSession> weak = self;
        cancellation.slot().assign([weak](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto s = weak.lock()) {
                // The handler runs on whichever thread emits the signal, so the work moves to the
                // strand. The session is a parameter and not a capture: a coroutine copies
                // parameters into its frame, while captures would be lost with the lambda object.
                asio::co_spawn(s->strand_, [](std::shared_ptr<ClientSession> session) -> asio::awaitable<void> {
                    co_await session->handshakeCancelled();
                }(s), asio::detached);
            }
        });
    }
    // With throwing left on, the next co_await of a cancelled caller would leave connect() before
    // the handshake has an outcome.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto result = connectResult_;
    std::optional<Outcome> outcome;
    try {
        // The outcome may already be there, such as noAllowedAddress, which connectBody() resolves
        // before it returns.
        outcome = result.tryNext();
        if (!outcome) {
            // The empty slot keeps the wait from putting its own handler into the caller's slot,
            // which holds one at a time and would lose the one assigned above.
            outcome = co_await result.asyncNext(
                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        }
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
    // A cancellation that comes after the outcome must not start handshakeCancelled() any more.
    if (leavesOnCancel && cancellation.slot().is_connected()) cancellation.slot().clear();
    co_await asio::this_coro::throw_if_cancelled(previousThrow);
    if (!outcome) throw ClientSessionError(ErrorKind::invalidState);
    if (auto* error = std::get_if<ClientSessionError>(&*outcome)) throw *error;
    co_return std::get<ClientEstablished>(*outcome);
}

asio::awaitable<void> ClientSession::connectBody(ClientCredentials credentials) {
    // A session connects once: nothing sets the state back to idle after this point.
    if (core_.state() != State::idle) throw ClientSessionError(ErrorKind::invalidState);
    if (const auto* pairing = std::get_if<ClientCredentials::Pairing>(&credentials.value)) {
        if (pairing->payload.allowedAddresses(configuration_.addressPolicy).empty()) {
            // The session is still idle here, so finishBody() does not resolve connect() and the
            // next line has to.
            co_await finishBody(ClientSessionError(ErrorKind::noAllowedAddress), std::nullopt);
            resolveConnect(ClientSessionError(ErrorKind::noAllowedAddress));
            co_return;
        }
    }
    {
        std::lock_guard lock(viewMutex_);
        core_.open(std::move(credentials));
        // The handshake timer's sleep measures the time from here on.
        core_.startDeadline(std::chrono::nanoseconds::zero());
    }
    // Reader and timer are set up before the hello goes out, so a quick answer has a reader and a
    // silent host is already being timed.
    startReader(protocol::Channel::control);
    asio::co_spawn(strand_, handshakeTimer(shared_from_this(), track()), asio::detached);
    // The result is not used: if the hello is lost, the handshake timer still ends the attempt.
    co_await transmit(core_.hello());
}

void ClientSession::resolveConnect(Outcome outcome) { connectResult_.push(std::move(outcome)); }

// `self` keeps the session alive while the coroutine sleeps, as in the other timers. The timer
// keeps running after ready, when expire() answers nothing.
asio::awaitable<void> ClientSession::handshakeTimer(std::shared_ptr<ClientSession> self,
                                                    std::shared_ptr<asio::cancellation_signal> stop) {
    const bool ok1 = co_await sleepUnless(configuration_.sleep, configuration_.handshakeTimeout, stop);
    if (!ok1) co_return;
    if (tasksStopped_) co_return;
    // The sleep measured the handshake time: its end is the deadline.
    std::optional<ClientStep> step;
    {
        std::lock_guard lock(viewMutex_);
        // The deadline was counted from zero, so it equals the time-out. With 10 s, expire(10 s)
        // is due because 10 is not below 10, whatever the clock reads.
        if (const auto deadline = core_.deadline()) step = core_.expire(*deadline);
    }
    if (step) co_await carryOut(std::move(*step));
    (void)self;
}

// ---- readers and dispatch --------------------------------------------------------------------------------------

void ClientSession::startReader(protocol::Channel which) {
    auto self = shared_from_this();
    // The callbacks hold `self`, so the session lives at least as long as its readers, which
    // finishBody() stops.
    ChannelReader reader{
        .stopped = [self] { return self->tasksStopped_; },
        .closed = [self] { return self->core_.state() == State::closed; },
        .decode =
            [self, which](std::span<const std::uint8_t> bytes) {
                std::lock_guard lock(self->viewMutex_);
                return self->core_.decode(which, bytes);
            },
        .malformed = [self] { return self->carryOut(ClientHandshake::violation()); },
        .handle = [self](Message message) { return self->dispatch(std::move(message)); },
        .ended = [self, which](bool failed) { return self->channelEnded(which, failed); },
    };
    asio::co_spawn(strand_, readChannel(std::move(reader), channel(which), track()), asio::detached);
}

asio::awaitable<void> ClientSession::channelEnded(protocol::Channel which, bool failed) {
    // The input stream ending on its own changes nothing; any failure, or the control stream's end, ends
    // the session.
    if (failed || which == protocol::Channel::control) {
        co_await finishBody(ClientSessionError(ErrorKind::connectionClosed), std::nullopt);
    }
}

asio::awaitable<void> ClientSession::dispatch(Message message) {
    // Only a ping's answer is stamped with the clock.
    const auto now = message.type() == protocol::MessageType::ping ? configuration_.monotonicMicros() : 0;
    std::optional<ClientStep> step;
    {
        // The lock covers only the decision. carryOut() suspends and reaches code that takes
        // viewMutex_ itself, so it must run after the release.
        std::lock_guard lock(viewMutex_);
        step = core_.handle(std::move(message), now);
    }
    if (step) co_await carryOut(std::move(*step));
}

asio::awaitable<void> ClientSession::carryOut(ClientStep step) {
    if (auto* end = std::get_if<ClientEnd>(&step)) {
        co_await finishBody(std::move(end->error), std::move(end->farewell));
    } else if (auto* pong = std::get_if<ClientPong>(&step)) {
        co_await answerPing(std::move(pong->pong));
    } else if (auto* taken = std::get_if<ClientTakePong>(&step)) {
        takePong(taken->pong);
    } else if (auto* delivery = std::get_if<ClientDeliver>(&step)) {
        // A full buffer ends the session: going on after a dropped message would leave the owner
        // with a gap it is not told about.
        if (messages_.push(std::move(delivery->message)) == support::PushResult::dropped) {
            co_await finishBody(ClientSessionError(ErrorKind::receiveBufferOverflow),
                                sessionFarewell(Disconnect::Reason::internalError));
        }
    } else if (auto* proof = std::get_if<ClientProof>(&step)) {
        co_await sendProof(std::move(proof->proof), proof->pairing);
    } else if (auto* ready = std::get_if<ClientReady>(&step)) {
        becomeReady(std::move(ready->established));
    }
}

asio::awaitable<void> ClientSession::answerPing(Message pong) {
    try {
        co_await transport_->control()->send(pong.encodedFrame());
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
}

void ClientSession::takePong(const protocol::Pong& pong) {
    // Pongs to keepalives and late pongs are dropped.
    if (!pings_.contains(pong.sequence)) return;
    const auto now = configuration_.monotonicMicros();
    const auto sample = pong.clockEstimate(now);
    {
        // Updated before the ping is resolved, so a caller returning from measureRoundTrip() finds
        // its sample in link().
        std::lock_guard lock(viewMutex_);
        link_.add(sample);
    }
    resolvePing(pong.sequence, sample);
}

void ClientSession::resolvePing(std::uint32_t sequence, PingResult result) {
    // A pong, a time-out, a failed send and finishBody() compete to resolve a ping. The first
    // removes the entry and the others find nothing, so a ping gets one result.
    const auto it = pings_.find(sequence);
    if (it == pings_.end()) return;
    // Taken out of the map before the signal and the push, so nothing they wake finds the ping
    // still open.
    auto entry = std::move(it->second);
    pings_.erase(it);
    if (entry.timeout) entry.timeout->emit(asio::cancellation_type::terminal);
    entry.result.push(std::move(result));
}

// ---- proof and verdict -----------------------------------------------------------------------------------------

asio::awaitable<void> ClientSession::sendProof(Message proof, bool pairing) {
    const bool sent = co_await transmit(std::move(proof));
    if (!sent) {
        co_await finishBody(ClientSessionError(ErrorKind::connectionClosed), std::nullopt);
        co_return;
    }
    // The state is read again because a verdict or an ending may have come in while the proof was
    // being sent.
    if (pairing && configuration_.verdictKeepalive && core_.state() == State::awaitingVerdict) {
        asio::co_spawn(strand_, keepAlive(shared_from_this(), *configuration_.verdictKeepalive, track()),
                       asio::detached);
    }
}

// core_ entered ready in handle() already. The input reader is spawned before connect() is
// released, so it is set up by the time the owner can act.
void ClientSession::becomeReady(ClientEstablished established) {
    startReader(protocol::Channel::input);
    resolveConnect(std::move(established));
}

asio::awaitable<void> ClientSession::keepAlive(std::shared_ptr<ClientSession> self, std::chrono::nanoseconds every,
                                               std::shared_ptr<asio::cancellation_signal> stop) {
    // Sleeps before it pings, so a verdict within the first interval means no keepalive at all.
    // With 5 s, pings follow at about 5 s, 10 s and so on.
    for (;;) {
        const bool ok3 = co_await sleepUnless(configuration_.sleep, every, stop);
        if (!ok3) co_return;
        if (tasksStopped_ || core_.state() != State::awaitingVerdict || leftByCaller_) co_return;
        // Drawn from the same counter as measured pings, so a keepalive's pong cannot be taken for
        // the answer to one of them.
        const auto sequence = takeSequence();
        {
            std::lock_guard lock(viewMutex_);
            ++keepalivesSent_;
        }
        try {
            auto frame = Message(protocol::Ping{sequence, configuration_.monotonicMicros()}).encodedFrame();
            // A failure ends only this loop; the handshake timer still bounds the wait for the
            // verdict.
            co_await transport_->control()->send(std::move(frame));
        } catch (const support::Error&) {
            co_return;
        } catch (const std::system_error&) {
            co_return;
        }
    }
    (void)self;
}

asio::awaitable<void> ClientSession::handshakeCancelled() {
    // A cancellation that loses the race against the verdict changes nothing, and connect()
    // returns the outcome it has.
    if (core_.state() == State::ready || core_.state() == State::closed) co_return;
    // With the proof out, the host may be about to answer. Given a grace time, the farewell goes
    // out but the session stays open, so a verdict that crosses it is still handled and connect()
    // can even succeed.
    if (core_.state() == State::awaitingVerdict && configuration_.cancelGrace) {
        // Set before the send: keepAlive() stops on it, and an ending that arrives during the send
        // is reported as disconnectedLocally.
        leftByCaller_ = true;
        const bool sent = co_await BoundedSend::send(leaveFarewell().encodedFrame(), transport_->control(),
                                                     configuration_.farewellTimeout, configuration_.sleep);
        // The send suspends, and another ending may have closed the session meanwhile.
        if (core_.state() == State::closed) co_return;
        if (sent) {
            asio::co_spawn(strand_, graceTimer(shared_from_this(), *configuration_.cancelGrace, track()),
                           asio::detached);
        } else {
            co_await finishBody(ClientSessionError(ErrorKind::disconnectedLocally), std::nullopt);
        }
        co_return;
    }
    co_await finishBody(ClientSessionError(ErrorKind::disconnectedLocally), leaveFarewell());
}

asio::awaitable<void> ClientSession::graceTimer(std::shared_ptr<ClientSession> self, std::chrono::nanoseconds grace,
                                                std::shared_ptr<asio::cancellation_signal> stop) {
    const bool ok4 = co_await sleepUnless(configuration_.sleep, grace, stop);
    if (!ok4) co_return;
    // A session accepted within the grace time is ready and goes on. There is no farewell here, as
    // handshakeCancelled() has already sent it.
    if (!tasksStopped_ && core_.state() == State::awaitingVerdict) {
        co_await finishBody(ClientSessionError(ErrorKind::disconnectedLocally), std::nullopt);
    }
    (void)self;
}

// ---- owner operations ------------------------------------------------------------------------------------------

asio::awaitable<void> ClientSession::send(Message message) {
    co_await onStrand(strand_, [](std::shared_ptr<ClientSession> self, Message m) -> asio::awaitable<void> {
        // The checks come before encoding, so a refused message puts no bytes on the channel.
        if (self->core_.state() != State::ready) throw SessionError(SessionError::Kind::notReady);
        if (!m.requiresAuthentication()) throw SessionError(SessionError::Kind::reservedMessage);
        if (protocol::direction(m.type()) == protocol::MessageDirection::hostToClient) {
            throw SessionError(SessionError::Kind::wrongDirection);
        }
        std::vector<std::uint8_t> frame;
        // An encoding error keeps its cause for the caller, while a channel error below becomes
        // transportFailed. Neither closes the session here.
        try {
            frame = m.encodedFrame();
        } catch (const protocol::ProtocolError& error) {
            throw SessionError::encodingFailed(error);
        }
        bool sent = true;
        try {
            co_await self->channel(m.channel())->send(std::move(frame));
        } catch (const support::Error&) {
            sent = false;
        } catch (const std::system_error&) {
            sent = false;
        }
        if (!sent) throw SessionError(SessionError::Kind::transportFailed);
    }(shared_from_this(), std::move(message)));
}

asio::awaitable<protocol::ClockEstimate> ClientSession::measureRoundTrip(std::chrono::nanoseconds timeout) {
    // Failures leave the strand as values in PingResult and are thrown only in the caller's
    // coroutine.
    auto result = co_await onStrand(strand_, [](std::shared_ptr<ClientSession> self,
                                                std::chrono::nanoseconds limit) -> asio::awaitable<PingResult> {
        if (self->core_.state() == State::idle || self->core_.state() == State::closed) {
            co_return ClientSessionError(ErrorKind::invalidState);
        }
        const auto sequence = self->takeSequence();
        PendingPing entry;
        entry.timeout = std::make_shared<asio::cancellation_signal>();
        // Taken before `entry` moves into the map: resolvePing() pushes to the entry's result, and
        // the value is read from this copy.
        auto outcome = entry.result;
        const auto timer = entry.timeout;
        // Registered before the ping is sent, since its pong may be dispatched while transmit() is
        // still suspended and would be dropped without an entry.
        self->pings_[sequence] = std::move(entry);
        // Started before the send, so sending time counts towards the limit.
        asio::co_spawn(self->strand_, self->pingTimeout(self, sequence, limit, timer),
                       asio::bind_cancellation_slot(timer->slot(), asio::detached));
        Message ping(protocol::Ping{sequence, self->configuration_.monotonicMicros()});
        const bool sent = co_await self->transmit(std::move(ping));
        if (!sent) {
            self->resolvePing(sequence, ClientSessionError(ErrorKind::connectionClosed));
        }
        auto value = outcome.tryNext();
        if (!value) value = co_await outcome.next();
        if (!value) co_return ClientSessionError(ErrorKind::connectionClosed);
        co_return std::move(*value);
    }(shared_from_this(), timeout));
    if (auto* error = std::get_if<ClientSessionError>(&result)) throw *error;
    co_return std::get<protocol::ClockEstimate>(result);
}

asio::awaitable<void> ClientSession::pingTimeout(std::shared_ptr<ClientSession> self, std::uint32_t sequence,
                                                 std::chrono::nanoseconds timeout,
                                                 std::shared_ptr<asio::cancellation_signal> signal) {
    // For an answered ping, resolvePing() emits the signal and the sleep throws, so only a sleep
    // that runs to its end reports a time-out.
    try {
        co_await support::sleepContinuous(timeout);
    } catch (const std::system_error&) {
        co_return;
    }
    resolvePing(sequence, ClientSessionError(ErrorKind::timeout));
    (void)self;
    (void)signal;  // the signal outlives this task
}

asio::awaitable<void> ClientSession::startPinging(std::chrono::nanoseconds every) {
    co_await onStrand(strand_, [](std::shared_ptr<ClientSession> self, std::chrono::nanoseconds e) -> asio::awaitable<void> {
        // After finishBody() nothing would emit a newly tracked signal, so a closed session starts
        // no loop.
        if (self->core_.state() == State::closed) co_return;
        asio::co_spawn(self->strand_, self->pinger(self, e, self->track()), asio::detached);
    }(shared_from_this(), every));
}

asio::awaitable<void> ClientSession::pinger(std::shared_ptr<ClientSession> self, std::chrono::nanoseconds every,
                                            std::shared_ptr<asio::cancellation_signal> stop) {
    for (;;) {
        if (tasksStopped_ || core_.state() == State::closed) co_return;
        try {
            // The sample reaches link_ through takePong(), so the result is not needed here. With
            // 2 s, a pong after 50 ms puts the next ping at about 2.05 s; a lost one costs the 2 s
            // limit plus the 2 s sleep, 4 s in all.
            co_await measureRoundTrip(every);
        } catch (const support::Error&) {
        } catch (const std::system_error&) {
        }
        const bool ok5 = co_await sleepUnless(support::sleepContinuous, every, stop);
        if (!ok5) co_return;
    }
    (void)self;
}

asio::awaitable<void> ClientSession::disconnect() {
    // Works in idle too, after which connect() throws invalidState. A repeated call returns at
    // once, even while the first is still sending its farewell.
    co_await finish(ClientSessionError(ErrorKind::disconnectedLocally), leaveFarewell());
}

asio::awaitable<void> ClientSession::finish(ClientSessionError error, std::optional<Message> farewell) {
    // The entry for callers outside the strand; code already on it calls finishBody() directly.
    co_await onStrand(strand_, [](std::shared_ptr<ClientSession> self, ClientSessionError e,
                                  std::optional<Message> f) -> asio::awaitable<void> {
        co_await self->finishBody(std::move(e), std::move(f));
    }(shared_from_this(), std::move(error), std::move(farewell)));
}

asio::awaitable<void> ClientSession::finishBody(ClientSessionError error, std::optional<Message> farewell) {
    // The state turns closed before the first co_await below, so an ending that arrives during the
    // farewell returns here and cannot replace the reason or close the transport again.
    if (core_.state() == State::closed) co_return;
    const auto previous = core_.state();
    // Once the caller has left, an ending before ready, such as a lost connection, is reported as
    // its own departure. If the host accepted within the grace time, `previous` is ready and the
    // real error stands.
    const auto effective =
        leftByCaller_ && previous != State::ready ? ClientSessionError(ErrorKind::disconnectedLocally) : error;
    {
        std::lock_guard lock(viewMutex_);
        core_.close();
        closeReason_ = effective;
    }
    // Done before the farewell, so connect() does not wait for a slow host. In ready the outcome
    // has already been given and must not be pushed twice.
    if (inHandshake(previous)) resolveConnect(effective);
    std::vector<std::uint32_t> open;
    // resolvePing() erases from pings_, which would invalidate the iterator of a loop over the
    // map, so the sequences are copied first.
    for (const auto& [sequence, entry] : pings_) open.push_back(sequence);
    for (const auto sequence : open) resolvePing(sequence, effective);
    messages_.finish();
    if (farewell) {
        std::optional<std::vector<std::uint8_t>> frame;
        try {
            frame = farewell->encodedFrame();
        } catch (const protocol::ProtocolError&) {
        }
        if (frame) {
            // The time-out bounds how long an unresponsive host can delay the transport's close.
            co_await BoundedSend::send(std::move(*frame), channel(farewell->channel()), configuration_.farewellTimeout,
                                       configuration_.sleep);
        }
    }
    co_await transport_->close(effective.kind() == ErrorKind::disconnectedLocally ? TransportCloseReason::normal
                                                                                  : TransportCloseReason::failure);
    // Set before the signals, so a task they wake sees it and returns. finishBody() may itself run
    // inside one of these tasks, so the signals go out after its last co_await, when farewell and
    // close are done.
    tasksStopped_ = true;
    // Emitting can run a task's handler at once, so the loop walks a local list that track()
    // cannot change.
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (const auto& signal : tasks) signal->emit(asio::cancellation_type::terminal);
    std::lock_guard lock(viewMutex_);
    trackedTasks_ = 0;
}

}  // namespace velmor::transport

