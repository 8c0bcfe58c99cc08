/*
 * Runs the host end of one connection around a session, with two pumps on a shared strand that
 * carry the session's events and messages to the application. The event pump also starts video
 * once the client is authenticated and stops it before closure is announced. The message pump
 * keeps video feedback for the sender and queues the rest, bounded by message count and by text
 * bytes; exceeding either bound ends the session. Outgoing display and device lists are checked
 * against the client's capabilities before they reach the session. start() must run for the pumps
 * to exist, and its first call returns only after the events have ended.
 */
#include "kit/wiring/host_connection.hpp"

#include <algorithm>
#include <ostream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kit/support/actor_call.hpp"
#include "kit/video/video_sender.hpp"

namespace velmor::transport::wiring {

using support::onStrand;

using protocol::Disconnect;
using protocol::Message;
using protocol::MessageType;
using protocol::VideoCodecSet;

namespace {

Message hostFarewell(Disconnect::Reason reason) { return Message(Disconnect{reason, {}}); }

}  // namespace

// Empty for other kinds, so a stored port can't be mistaken for an offered one. operator<< may
// dereference the result because it does so only under videoOffered.
std::optional<std::uint16_t> HostConnectionEvent::port() const noexcept {
    if (kind_ != Kind::videoOffered) return std::nullopt;
    return port_;
}

std::optional<HostVideoFailure> HostConnectionEvent::failure() const noexcept {
    if (kind_ != Kind::videoFailed) return std::nullopt;
    return failure_;
}

// Each case dereferences only the accessor that matches its kind; an offer on port 5000 prints as
// videoOffered(5000).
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
    // A kind without a case above prints nothing.
    return out;
}

// ---- messages -----------------------------------------------------------------------------------------------

asio::awaitable<std::optional<Message>> HostConnectionMessages::next() {
    // Tested before the wait and again after it: input may be discarded while this coroutine is
    // suspended, and a message that arrived in the meantime must then be withheld.
    if (session_->backlog().discarded()) co_return std::nullopt;
    auto message = co_await inner_.next();
    if (!message) co_return std::nullopt;
    // The message has left the queue whether or not it is handed out, so its bytes are returned to
    // the budget before the second test.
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
    // The Private tag steers construction through here, so the object is owned by a shared_ptr
    // from the start, which shared_from_this() requires.
    return std::make_shared<HostConnection>(Private{}, std::move(executor), std::move(transport), std::move(authority),
                                            std::move(configuration), std::move(pairingGate));
}

// Members initialize in the order the class declares them, which matters here: the buffers and the
// session read configuration before it is moved into configuration_, and textBacklog_ reads the
// moved-to member. Small settings are raised: a maxBufferedEvents of 0 gives a capacity of 10, and
// a maxBufferedMessages of 0 gives 1.
HostConnection::HostConnection(Private, asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                               std::shared_ptr<HostAuthority> authority, HostConnectionConfiguration configuration,
                               std::optional<TypedPairingGate> pairingGate)
    : strand_(asio::make_strand(executor)),
      events_(support::Buffering::newest(
          static_cast<std::size_t>(std::max(configuration.session.maxBufferedEvents, 2)) + 8)),
      inner_(support::Buffering::oldest(static_cast<std::size_t>(std::max(configuration.session.maxBufferedMessages, 1)))),
      transport_(transport),
      authority_(authority),
      remoteAddress_(transport->sourceAddress()),
      session_(HostSession::make(executor, transport, std::move(authority), configuration.session)),
      configuration_(std::move(configuration)),
      textBacklog_(std::make_shared<TextBacklog>(configuration_.session.maxBufferedTextBytes)),
      pairingGate_(std::move(pairingGate)) {}

HostConnection::~HostConnection() { gate_->shut(); }

// ---- lifecycle ----------------------------------------------------------------------------------------------

asio::awaitable<void> HostConnection::start() {
    auto self = shared_from_this();
    bool started = false;
    // Testing and setting hasStarted_ on the strand lets one caller alone see first become true.
    // Later callers return at once without waiting for the run. The reference to started stays
    // valid because start() awaits this coroutine.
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

// The order matters: the pairing gate and the shut hook are in place and both pumps are spawned
// before the session starts, so it doesn't run without them.
asio::awaitable<void> HostConnection::startBody() {
    auto self = shared_from_this();
    if (pairingGate_) co_await session_->usePairingGate(*pairingGate_);
    // A session can already be closed by now, for example through close() before start(). The gate
    // is then shut directly instead of relying on a hook installed after the event.
    if (session_->state().kind == HostSession::State::Kind::closed) {
        gate_->shut();
    } else {
        // Only the gate is captured. The connection owns the session, so a hook holding the
        // connection would form a cycle that keeps both alive.
        session_->setOnShut([gate = gate_] { gate->shut(); });
    }
    // The connection is a parameter, not a capture: a coroutine keeps its parameters in its frame,
    // but not the temporary lambda it came from. That copy also keeps the connection alive while
    // the pump runs.
    asio::co_spawn(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<void> {
        co_await c->eventPump(c->session_->events());
    }(self), asio::detached);
    asio::co_spawn(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<void> {
        co_await c->messagePump(c->session_->messages());
    }(self), asio::detached);
    co_await session_->start();
}

// The order of reports is deliberate: authentication is emitted before startVideo can emit
// anything about video, and closure is emitted only after stopVideo has finished. Further session
// events wait while either call is in progress.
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
    // ended_ comes last because it releases the caller waiting in start(), who may then rely on
    // the gate being shut and events_ being finished.
    gate_->shut();
    events_.finish();
    ended_.finish();
}

// One message is routed to completion before the next is read, which preserves their order. When
// the session's messages end, so does the application's queue.
asio::awaitable<void> HostConnection::messagePump(HostSessionMessages sessionMessages) {
    while (auto message = co_await sessionMessages.next()) co_await route(std::move(*message));
    inner_.finish();
}

// Stats, NACKs, keyframe requests and flow readiness are consumed here; with no sender they go no
// further. Sound settings are both applied here and delivered.
asio::awaitable<void> HostConnection::route(Message message) {
    switch (message.type()) {
        case MessageType::statsReport:
            lastClientReport_ = *message.as<protocol::StatsReport>();
            // The sender is copied to a local because handle() may suspend, and sender_ could be
            // replaced or cleared before it resumes.
            if (auto s = sender_) co_await s->handle(std::move(message));
            co_return;
        case MessageType::videoFlowReady:
            // Readiness counts once and only for the current flow. With flowID_ at 7, a message
            // for 6 is ignored, the first for 7 emits videoReady, and a second for 7 does nothing.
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
            // Stored even when there is no sender to apply it to.
            soundSettings_ = *message.as<protocol::SoundSettings>();
            if (auto s = sender_) co_await s->setSendsSound(soundSettings_->playsOnDevice);
            co_await deliver(std::move(message));
            co_return;
        }
        case MessageType::showDisplay:
            // A client that didn't agree to multipleDisplays has this request dropped silently,
            // and the session continues.
            if (isAuthenticatedWith(VideoCodecSet::multipleDisplays)) co_await deliver(std::move(message));
            co_return;
        default:
            co_await deliver(std::move(message));
            co_return;
    }
}

// The text bytes are charged before the push, and the charge is undone if the queue doesn't take
// the message, so the backlog covers only queued messages. Running out of bytes or of queue space
// leads to the same end: the session is shut for receiveBufferOverflow.
asio::awaitable<void> HostConnection::deliver(Message message) {
    if (textBacklog_->add(message)) {
        if (inner_.push(message) == support::PushResult::enqueued) co_return;
        textBacklog_->remove(message);
    }
    const SessionCloseReason reason(SessionCloseReason::Kind::receiveBufferOverflow);
    // Shutting comes first and concluding second, as in close(). The farewell is built only when
    // shut() returns true, so a call that gets false sends no goodbye of its own.
    if (co_await session_->shut(reason)) {
        auto goodbye = hostFarewell(Disconnect::Reason::internalError);
        co_await session_->conclude(reason, std::move(goodbye));
    }
}

asio::awaitable<HostSession::State> HostConnection::state() { co_return session_->state(); }

// Answered without hopping to the strand, so plain code that can't suspend may ask.
bool HostConnection::hasDiscardedInput() const noexcept { return session_->backlog().discarded(); }

bool HostConnection::isClosing() const noexcept { return session_->shutSwitch().discarded(); }

asio::awaitable<bool> HostConnection::isReplaced(DeviceID by) {
    co_return co_await authority_->hasReplaced(session_.get(), by);
}

asio::awaitable<std::optional<DeviceID>> HostConnection::device() {
    // One copy of the state is used for both the test and the answer, so the device belongs to the
    // same moment as the authenticated kind.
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
    // route() writes this field on the strand, so it is read there too. The result is empty until
    // the first report arrives.
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c) -> asio::awaitable<std::optional<protocol::StatsReport>> {
        co_return c->lastClientReport_;
    }(shared_from_this()));
}

asio::awaitable<void> HostConnection::send(Message message) {
    co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c, Message m) -> asio::awaitable<void> {
        co_await c->sendBody(std::move(m));
    }(shared_from_this(), std::move(message)));
}

// Runs on the strand. Flow offers are refused because the connection makes them itself. The two
// list types go through the capability checks and their result is dropped, so sending one to a
// client that lacks the feature returns normally with nothing sent. Errors from other messages
// reach the caller.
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
        auto goodbye = hostFarewell(reason);
        co_await session_->conclude(closeReason, std::move(goodbye));
    }
}

// Features are read from the codec set of the session's capabilities. Before authentication, or
// with no capabilities present, the answer is false.
bool HostConnection::isAuthenticatedWith(VideoCodecSet feature) const {
    if (session_->state().kind != HostSession::State::Kind::authenticated) return false;
    const auto caps = session_->capabilities();
    return caps && caps->codecs.contains(feature);
}

// ---- displays -----------------------------------------------------------------------------------------------

asio::awaitable<bool> HostConnection::listsDisplays() { co_return isAuthenticatedWith(VideoCodecSet::multipleDisplays); }

asio::awaitable<bool> HostConnection::sharesHost() { co_return isAuthenticatedWith(VideoCodecSet::severalDevices); }

asio::awaitable<bool> HostConnection::sendDisplayList(protocol::DisplayList list) {
    co_return co_await onStrand(strand_, [](std::shared_ptr<HostConnection> c, protocol::DisplayList l) -> asio::awaitable<bool> {
        co_return co_await c->sendDisplayListBody(std::move(l));
    }(shared_from_this(), std::move(list)));
}

// Separate from sendDisplayList so that sendBody, already on the strand, can call it without a
// second hop. False means the client lacks the feature or the session refused the message with a
// SessionError; other exceptions pass through.
asio::awaitable<bool> HostConnection::sendDisplayListBody(protocol::DisplayList list) {
    if (!isAuthenticatedWith(VideoCodecSet::multipleDisplays)) co_return false;
    // A client that knows displays but not severalDevices still gets the list, with this flag
    // cleared, instead of being refused altogether.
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

// Unlike the display list, there is no reduced form for a client without severalDevices: nothing
// is sent and the result is false.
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

}  // namespace velmor::transport::wiring
