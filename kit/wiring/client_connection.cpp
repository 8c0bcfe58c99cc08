/*
 * Runs one connection to a host from dialing to its end, with its state kept to one strand: the
 * public coroutines hop onto it before they touch anything. dial and pair obtain a QUIC transport,
 * build the connection and call connect, which may run once. A successful handshake starts two
 * background coroutines: pump, which moves session messages to the application, and pinger, which
 * passes round-trip times to the video flow. A failed handshake, a local disconnect and the end of
 * the session's messages all go through ended, where the first reason wins and the streams are
 * finished.
 */
#include "kit/wiring/client_connection.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kit/support/error.hpp"
#include "kit/support/actor_call.hpp"
#include "kit/transport/videoflow/video_flow_client_socket.hpp"
#include "kit/video/video_receiver_flow.hpp"

namespace velmor::transport::wiring {

using support::onStrand;

namespace {

using SessionKind = ClientSessionError::Kind;

// Failures after which a gate's grant is given back even though the proof went out.
bool releasesAfterProof(SessionKind kind) {
    // There is no default label, so a compiler can warn when a new kind is not sorted into either
    // group.
    switch (kind) {
        case SessionKind::pairingRefused:
        case SessionKind::authenticationRefused:
        case SessionKind::remoteDisconnected:
        case SessionKind::updateHostApp:
        case SessionKind::updateClientApp:
        case SessionKind::noCommonCodec:
        case SessionKind::invalidPeer:
        case SessionKind::protocolViolation:
        case SessionKind::invalidState:
        case SessionKind::signingFailed:
        case SessionKind::noAllowedAddress:
            return true;
        // These leave it open whether the host accepted the proof, so the grant stays taken.
        case SessionKind::timeout:
        case SessionKind::connectionClosed:
        case SessionKind::disconnectedLocally:
        case SessionKind::receiveBufferOverflow:
            return false;
    }
    return false;
}

// The estimator's value is unsigned; above the signed maximum it would turn negative in the cast,
// so it is capped first.
std::chrono::microseconds smoothedRoundTrip(const LinkEstimator& link) {
    constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::chrono::microseconds(static_cast<std::int64_t>(std::min(link.roundTripMicros(), cap)));
}

protocol::Message farewell(protocol::Disconnect::Reason reason) {
    return protocol::Message(protocol::Disconnect{reason, ""});
}

}  // namespace

// ---- error ---------------------------------------------------------------------------------------------------

ClientConnectionError::ClientConnectionError(Kind kind, Value value) : kind_(kind), value_(std::move(value)) {
    // kind_ and the variant's alternative have to agree, or std::get throws: 0 for transport and
    // unreachable, 1 for session. The factories pair them. The text is built here so that what()
    // only has to return a pointer.
    switch (kind_) {
        case Kind::transport:
            description_ = std::string("transport: ") + quic::name(std::get<0>(value_));
            break;
        case Kind::unreachable:
            description_ = std::string("unreachable: ") + quic::name(std::get<0>(value_));
            break;
        case Kind::session:
            description_ = std::string("session: ") + std::get<1>(value_).what();
            break;
    }
}

std::optional<quic::QUICTransportError::Kind> ClientConnectionError::transportError() const noexcept {
    if (const auto* e = std::get_if<0>(&value_)) return *e;
    return std::nullopt;
}

std::optional<ClientSessionError> ClientConnectionError::sessionError() const {
    if (const auto* e = std::get_if<1>(&value_)) return *e;
    return std::nullopt;
}

// ---- life ----------------------------------------------------------------------------------------------------

struct ClientConnection::Private {};

// The initialisers rely on the order of the member declarations: transport_ takes its copy before
// session_ moves the argument away, and configuration_ is filled before session_ and the streams
// read from it. Private is defined only in this source file, so other code has to go through make,
// which also gives shared_from_this an owner.
ClientConnection::ClientConnection(Private, asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                                   ClientIdentity identity, ClientConnectionConfiguration configuration)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      transport_(transport),
      configuration_(std::move(configuration)),
      session_(ClientSession::make(executor, std::move(transport), std::move(identity), configuration_.session)),
      frames_(support::Buffering::oldest(
          static_cast<std::size_t>(std::max<std::int64_t>(configuration_.maxBufferedFrames, 1)))),
      messages_(support::Buffering::oldest(configuration_.session.messageBufferCapacity())),
      sound_(support::Buffering::newest(soundCapacity)) {
    // A caller may have replaced the defaults with empty functions, and calling one of those would
    // throw.
    if (!configuration_.sleep) configuration_.sleep = support::sleepContinuous;
    if (!configuration_.clock) configuration_.clock = [] { return support::UptimeClock::now(); };
}

// Also covers a connection that never reached ended, such as one that was never connected: a
// reader waiting on a stream would otherwise get no end.
ClientConnection::~ClientConnection() {
    if (socket_) socket_->close();
    frames_.finish();
    messages_.finish();
    sound_.finish();
}

std::shared_ptr<ClientConnection> ClientConnection::make(asio::any_io_executor executor,
                                                         std::shared_ptr<Transport> transport, ClientIdentity identity,
                                                         ClientConnectionConfiguration configuration) {
    return std::make_shared<ClientConnection>(Private{}, std::move(executor), std::move(transport), std::move(identity),
                                              std::move(configuration));
}

ClientConnection::Task ClientConnection::spawn(asio::awaitable<void> body) {
    // The signal lives as long as the activity holding its slot, which may outlive the connection.
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The body runs on the strand, and an exception that leaves it is dropped here, so a body has
    // to report its own failures.
    asio::co_spawn(strand_, std::move(body), asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    return signal;
}

ClientSessionState ClientConnection::state() const { return session_->state(); }

std::optional<ClientConnectionError> ClientConnection::closeReason() const {
    std::lock_guard lock(closeMutex_);
    return closeReason_;
}

// Call it on the strand. When pump reports the session's end after disconnect has already done so,
// or the other way round, the later call changes nothing.
void ClientConnection::ended(ClientConnectionError reason) {
    if (hasEnded_) return;
    hasEnded_ = true;
    {
        // closeReason() may be called off the strand, hence the lock. The reason is stored before
        // the streams finish, so a reader that sees its stream end can already ask why.
        std::lock_guard lock(closeMutex_);
        closeReason_ = std::move(reason);
    }
    stopVideo();
    // Wakes the pinger from its sleep, so that it returns without waiting out the interval.
    if (pinger_) pinger_->emit(asio::cancellation_type::all);
    pinger_.reset();
    frames_.finish();
    messages_.finish();
    sound_.finish();
}

// ---- connect -------------------------------------------------------------------------------------------------

asio::awaitable<ClientConnection::Established> ClientConnection::connect(Credentials credentials) {
    // Asio needs a default-constructible result across strands.
    auto established = co_await onStrand(strand_, connectOnStrand(std::move(credentials)));
    // connectOnStrand either throws or returns a filled optional, so no check is needed.
    co_return std::move(*established);
}

asio::awaitable<std::optional<ClientConnection::Established>> ClientConnection::connectOnStrand(Credentials credentials) {
    // A second call throws before it changes anything, so a connection already running is left as
    // it is.
    if (connectCalled_ || hasEnded_) throw ClientConnectionError::session(SessionKind::invalidState);
    // Set before the first suspension, so a call that arrives during the handshake is refused too.
    connectCalled_ = true;
    const auto& gate = configuration_.gate;
    if (gate && !gate->admit()) {
        // Nothing was granted, so nothing is released, but the transport already exists and has to
        // be closed.
        co_await transport_->close(TransportCloseReason::normal);
        const auto error = ClientConnectionError::session(SessionKind::disconnectedLocally);
        ended(error);
        throw error;
    }

    std::optional<Established> established;
    std::optional<ClientConnectionError> failure;
    bool release = false;
    try {
        established = co_await session_->connect(std::move(credentials));
    } catch (const ClientSessionError& e) {
        // A timeout before the proof went out frees the grant, the same timeout afterwards does
        // not, and pairingRefused frees it in both cases.
        release = !session_->hasSentProof() || releasesAfterProof(e.kind());
        failure = ClientConnectionError::session(e);
    } catch (const support::Error&) {
        // This failure has no session kind to judge by, so only an unsent proof frees the grant.
        release = !session_->hasSentProof();
        failure = ClientConnectionError::session(SessionKind::connectionClosed);
    } catch (const std::system_error&) {
        release = !session_->hasSentProof();
        failure = ClientConnectionError::session(SessionKind::connectionClosed);
    }
    if (failure) {
        if (release && gate) gate->release();
        ended(*failure);
        throw *failure;
    }
    // disconnect can run on the strand while the handshake is suspended. Without this check pump
    // and pinger would start on a connection whose streams are already finished.
    if (hasEnded_) throw closeReason().value_or(ClientConnectionError::session(SessionKind::connectionClosed));

    const auto codecs = established->capabilities.codecs;
    // The codec set carries feature bits beside the codecs. The flags are false until this point,
    // and a host that does not announce a feature leaves them so; pump and sendOnStrand filter by
    // them.
    acceptsSound_ = codecs.contains(protocol::VideoCodecSet::macSound);
    listsDisplays_ = codecs.contains(protocol::VideoCodecSet::multipleDisplays);
    sharesHost_ = codecs.contains(protocol::VideoCodecSet::severalDevices);
    typesCharacters_ = established->host.contains(protocol::PeerCapability::keys());
    marksPasswords_ = established->host.contains(protocol::PeerCapability::password());

    // pump owns a strong reference, so the connection lives until the session's messages end, even
    // if the application lets go of it.
    spawn(pump(shared_from_this()));
    // The signal is kept so that ended can cancel the wait between pings.
    pinger_ = spawn(pinger(weak_from_this(), session_, configuration_.pingInterval, configuration_.sleep));
    co_return established;
}

asio::awaitable<void> ClientConnection::pump(std::shared_ptr<ClientConnection> self) {
    auto incoming = self->session_->messages();
    for (;;) {
        std::optional<protocol::Message> message;
        // A failed read counts as the end of the messages; the session is asked for the reason
        // after the loop.
        try {
            message = co_await incoming.next();
        } catch (const support::Error&) {
            message.reset();
        } catch (const std::system_error&) {
            message.reset();
        }
        if (!message) break;
        // An offer is used up here and does not reach messages(). Awaiting the start holds back
        // later messages, so two offers are not started at once.
        if (const auto* offer = message->as<protocol::VideoFlowOffer>()) {
            co_await self->startVideo(*offer);
            continue;
        }
        if (const auto* token = message->as<protocol::MoveToken>(); token && self->configuration_.onMoveToken) {
            self->configuration_.onMoveToken(*token);
        }
        // A host that did not announce the feature is not expected to send its messages, so the
        // application does not see them.
        if (message->as<protocol::DisplayList>() && !self->listsDisplays_) continue;
        if (message->as<protocol::DevicesConnected>() && !self->sharesHost_) continue;
        // A full buffer keeps its oldest entries and loses this message. The session is ended
        // rather than leaving a gap the application could not notice.
        if (self->messages_.push(std::move(*message)) == support::PushResult::dropped) {
            co_await self->session_->finish(ClientSessionError(SessionKind::receiveBufferOverflow),
                                            farewell(protocol::Disconnect::Reason::internalError));
        }
    }
    const auto reason = self->session_->closeReason();
    self->ended(ClientConnectionError::session(reason.value_or(ClientSessionError(SessionKind::connectionClosed))));
}

std::chrono::nanoseconds ClientConnection::pingTimeout(std::chrono::nanoseconds interval) {
    return std::max<std::chrono::nanoseconds>(interval, std::chrono::seconds(1));
}

// Holds the session but only a weak reference to the connection. The sleep follows the ping, so
// rounds are the interval plus the ping's own time apart: with a 1 s interval, a lost pong puts
// the next ping about 2 s after the last. A failed ping keeps the old estimate, and the session's
// state decides whether to go on.
asio::awaitable<void> ClientConnection::pinger(std::weak_ptr<ClientConnection> weak,
                                               std::shared_ptr<ClientSession> session,
                                               std::chrono::nanoseconds interval, support::Sleep sleep) {
    const auto timeout = pingTimeout(interval);
    while (session->state() == ClientSessionState::ready) {
        bool measured = false;
        try {
            co_await session->measureRoundTrip(timeout);
            measured = true;
        } catch (const support::Error&) {
        } catch (const std::system_error&) {
        }
        if (measured) {
            // The strong reference ends with this block, so the sleep below does not keep the
            // connection alive.
            if (auto self = weak.lock()) {
                self->link_ = session->link();
                if (self->link_.sampleCount() > 0 && self->flow_) {
                    // Copied because flow_ can be replaced or cleared while this coroutine is
                    // suspended.
                    auto flow = self->flow_;
                    co_await flow->setRoundTrip(smoothedRoundTrip(self->link_));
                }
            }
        }
        try {
            // Cancelling the sleep surfaces as a system_error, which ends the loop.
            co_await sleep(interval);
        } catch (const std::system_error&) {
            co_return;
        }
    }
}

// ---- sending and ending --------------------------------------------------------------------------------------

asio::awaitable<void> ClientConnection::send(protocol::Message message) {
    co_await onStrand(strand_, sendOnStrand(std::move(message)));
}

asio::awaitable<void> ClientConnection::sendOnStrand(protocol::Message message) {
    // Dropped without an error, so the caller cannot tell it from a message that was sent.
    if (message.as<protocol::ShowDisplay>() && !listsDisplays_) co_return;
    // The text still goes out, only without its password mark. It is copied first because text
    // points into message, which is then overwritten.
    if (const auto* text = message.as<protocol::TextInput>(); text && text->isPassword && !marksPasswords_) {
        auto plain = *text;
        plain.isPassword = false;
        message = protocol::Message(std::move(plain));
    }
    // The key itself is still sent; only the character is removed for a host that did not announce
    // it.
    if (const auto* key = message.as<protocol::KeyEvent>(); key && key->character && !typesCharacters_) {
        auto bare = *key;
        bare.character.reset();
        message = protocol::Message(std::move(bare));
    }
    co_await session_->send(std::move(message));
}

// Goes straight to the session, past the filters of sendOnStrand, and swallows the two error types
// that a send is handled for here.
asio::awaitable<void> ClientConnection::sendIgnoringFailure(protocol::Message message) {
    try {
        co_await session_->send(std::move(message));
    } catch (const support::Error&) {
    } catch (const std::system_error&) {
    }
}

// The coroutine works on a plain this, and ending the session also makes pump drop its reference,
// so the caller has to hold the connection until this returns.
asio::awaitable<void> ClientConnection::disconnect() { co_await onStrand(strand_, disconnectOnStrand()); }

asio::awaitable<void> ClientConnection::disconnectOnStrand() {
    stopVideo();
    co_await session_->finish(ClientSessionError(SessionKind::disconnectedLocally),
                              farewell(protocol::Disconnect::Reason::userRequested));
    // pump may have reached ended first while finish was awaited; this call then does nothing.
    ended(ClientConnectionError::session(SessionKind::disconnectedLocally));
    // The QUIC connection lingers after the close to say goodbye, waiting on the loop; returning only once
    // it has let go means a caller that stops its loop next leaves no connection behind.
    auto transport = transport_;
    co_await transport->close(TransportCloseReason::normal);
    co_await transport->letGo();
}

asio::awaitable<ClientLinkStats> ClientConnection::linkStats() {
    co_return co_await onStrand(strand_, linkStatsOnStrand());
}

asio::awaitable<ClientLinkStats> ClientConnection::linkStatsOnStrand() {
    ClientLinkStats stats;
    // Before the first sample the round trip stays empty, which callers can tell from a measured
    // zero.
    if (link_.sampleCount() > 0) {
        stats.roundTrip = smoothedRoundTrip(link_);
        stats.clockOffsetMicros = link_.clockOffsetMicros();
        stats.roundTripSamples = link_.sampleCount();
    }
    stats.framesSkippedUnread = framesSkippedUnread_;
    stats.videoFailure = videoFailure_;
    // A failure recorded by the connection takes precedence; the socket is asked only when there
    // is none.
    if (!stats.videoFailure && socket_) {
        if (const auto failure = socket_->failure()) stats.videoFailure = ClientVideoFailure::socket(*failure);
    }
    // The local copy keeps both answers from the same flow even if flow_ changes between the two
    // waits.
    if (auto flow = flow_) {
        stats.delivery = co_await flow->deliveryStats();
        stats.receiver = co_await flow->stats();
        stats.isVideoRunning = !stats.videoFailure.has_value();
    }
    co_return stats;
}

// ---- dialing -------------------------------------------------------------------------------------------------

asio::awaitable<std::pair<std::shared_ptr<ClientConnection>, ClientConnection::Established>> ClientConnection::dial(
    asio::any_io_executor executor, IPAddress address, std::uint16_t port, Credentials credentials,
    ClientIdentity identity, ClientConnectionConfiguration configuration) {
    const auto policy = configuration.session.addressPolicy;
    // Refused before any connection attempt is made.
    if (!policy.allows(address)) throw ClientConnectionError::session(SessionKind::noAllowedAddress);
    const auto endpoint = quic::QUICConnector::endpoint(address, port, policy);
    if (!endpoint) throw ClientConnectionError::transport(quic::QUICTransportError::Kind::invalidEndpoint);
    // The expected fingerprint sits inside the payload for pairing and directly in the other
    // credentials. It is returned by value, so it does not depend on credentials, which are moved
    // later.
    const auto pin = std::visit(
        [](const auto& c) {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, ClientCredentials::Pairing>) {
                return c.payload.hostFingerprint;
            } else {
                return c.hostFingerprint;
            }
        },
        credentials.value);
    std::shared_ptr<quic::QUICTransport> transport;
    std::optional<ClientConnectionError> failure;
    try {
        transport = co_await quic::QUICConnector::connect(*endpoint, pin, configuration.connector);
    } catch (const quic::QUICTransportError& e) {
        // A QUIC error keeps its kind; the two broader error types below are reported as
        // connectionFailed.
        failure = ClientConnectionError::transport(e.kind());
    } catch (const support::Error&) {
        failure = ClientConnectionError::transport(quic::QUICTransportError::Kind::connectionFailed);
    } catch (const std::system_error&) {
        failure = ClientConnectionError::transport(quic::QUICTransportError::Kind::connectionFailed);
    }
    if (failure) throw *failure;
    auto connection = make(executor, transport, std::move(identity), std::move(configuration));
    // Failures from here on come from connect, which has already ended the connection when a
    // handshake fails.
    auto established = co_await connection->connect(std::move(credentials));
    co_return std::make_pair(std::move(connection), std::move(established));
}

// Addresses are tried one after another, and only a failed QUIC connect leads to the next. Once a
// host has answered, a handshake failure is thrown to the caller and the remaining addresses are
// not tried.
asio::awaitable<std::pair<std::shared_ptr<ClientConnection>, ClientConnection::Established>> ClientConnection::pair(
    asio::any_io_executor executor, PairingPayload payload, std::string deviceName, ClientIdentity identity,
    ClientConnectionConfiguration configuration) {
    const auto policy = configuration.session.addressPolicy;
    const auto addresses = payload.allowedAddresses(policy);
    if (addresses.empty()) throw ClientConnectionError::session(SessionKind::noAllowedAddress);
    auto last = quic::QUICTransportError::Kind::connectionFailed;
    for (const auto& address : addresses) {
        const auto endpoint = quic::QUICConnector::endpoint(address, payload.port, policy);
        // An address that gives no endpoint is skipped, so it does not spoil the ones after it.
        if (!endpoint) {
            last = quic::QUICTransportError::Kind::invalidEndpoint;
            continue;
        }
        std::shared_ptr<quic::QUICTransport> transport;
        try {
            transport = co_await quic::QUICConnector::connect(*endpoint, payload.hostFingerprint, configuration.connector);
        } catch (const quic::QUICTransportError& e) {
            last = e.kind();
        } catch (const support::Error&) {
            last = quic::QUICTransportError::Kind::connectionFailed;
        } catch (const std::system_error&) {
            last = quic::QUICTransportError::Kind::connectionFailed;
        }
        if (!transport) continue;
        // Moving identity, configuration and payload inside the loop works only because this pass
        // is the last: it ends in co_return or an exception. A retry after this point would use
        // emptied values.
        auto connection = make(executor, transport, std::move(identity), std::move(configuration));
        auto established = co_await connection->connect(ClientCredentials::pairing(std::move(payload), std::move(deviceName)));
        co_return std::make_pair(std::move(connection), std::move(established));
    }
    // Reports the latest failure only: if the first address gives no endpoint and the second fails
    // to connect, the caller sees the second one's kind.
    throw ClientConnectionError::unreachable(last);
}

}  // namespace velmor::transport::wiring
