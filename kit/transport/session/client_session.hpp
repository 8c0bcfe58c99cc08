#pragma once
// The device end of one connection to a host: sends its hello, proves its identity or pairs, waits for the
// host's verdict (with keepalives while the Mac's owner decides, when so configured), then hands every
// message from the host to its owner and sends the owner's messages. It answers the host's pings, measures
// round trips with its own, and ends exactly once with one close reason.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/message.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/transport/session/client_configuration.hpp"
#include "kit/transport/session/client_handshake.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/transport/session/link_estimator.hpp"
#include "kit/transport/session/session_reasons.hpp"
#include "kit/transport/core/transport.hpp"

namespace velmor::transport {

class ClientSession final : public std::enable_shared_from_this<ClientSession> {
public:
    using State = ClientSessionState;

    static std::shared_ptr<ClientSession> make(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                                               ClientIdentity identity, ClientConfiguration configuration);
    ~ClientSession();

    // Runs the handshake; returns once the session is ready or throws the ClientSessionError it ended
    // with. May be called once. With `cancelClosesHandshake`, cancelling the caller leaves the handshake
    // (the call still returns only with the handshake's outcome).
    asio::awaitable<ClientEstablished> connect(ClientCredentials credentials);
    // Only once ready; throws SessionError and never ends the session.
    asio::awaitable<void> send(protocol::Message message);
    // One ping and its pong; throws ClientSessionError (invalidState, timeout, connectionClosed or the
    // session's close reason).
    asio::awaitable<protocol::ClockEstimate> measureRoundTrip(std::chrono::nanoseconds timeout);
    // A background loop of measurements, one interval apart.
    asio::awaitable<void> startPinging(std::chrono::nanoseconds every);
    // Ends the session on the device's own request, with the leave farewell.
    asio::awaitable<void> disconnect();
    // The one way the session ends; later calls do nothing.
    asio::awaitable<void> finish(ClientSessionError error, std::optional<protocol::Message> farewell = std::nullopt);

    // Every message the host sends after the device was accepted; ends when the session ends.
    support::EventStream<protocol::Message> messages() const { return messages_; }
    State state() const;
    std::optional<ClientSessionError> closeReason() const;
    LinkEstimator link() const;
    bool hasSentProof() const;
    std::size_t trackedTaskCount() const;
    std::uint64_t keepalivesSent() const;

    static std::int64_t liveSessionCount() noexcept;

private:
    using Outcome = std::variant<ClientEstablished, ClientSessionError>;
    using PingResult = std::variant<protocol::ClockEstimate, ClientSessionError>;
    struct PendingPing {
        support::EventStream<PingResult> result{support::Buffering::oldest(1)};
        std::shared_ptr<asio::cancellation_signal> timeout;
    };

    ClientSession(asio::any_io_executor executor, std::shared_ptr<Transport> transport, ClientIdentity identity,
                  ClientConfiguration configuration);

    asio::awaitable<void> connectBody(ClientCredentials credentials);
    asio::awaitable<void> finishBody(ClientSessionError error, std::optional<protocol::Message> farewell);
    void startReader(protocol::Channel channel);
    asio::awaitable<void> channelEnded(protocol::Channel channel, bool failed);
    asio::awaitable<void> handshakeTimer(std::shared_ptr<ClientSession> self,
                                         std::shared_ptr<asio::cancellation_signal> stop);
    asio::awaitable<void> keepAlive(std::shared_ptr<ClientSession> self, std::chrono::nanoseconds every,
                                    std::shared_ptr<asio::cancellation_signal> stop);
    asio::awaitable<void> graceTimer(std::shared_ptr<ClientSession> self, std::chrono::nanoseconds grace,
                                     std::shared_ptr<asio::cancellation_signal> stop);
    asio::awaitable<void> pinger(std::shared_ptr<ClientSession> self, std::chrono::nanoseconds every,
                                 std::shared_ptr<asio::cancellation_signal> stop);
    asio::awaitable<void> pingTimeout(std::shared_ptr<ClientSession> self, std::uint32_t sequence,
                                      std::chrono::nanoseconds timeout,
                                      std::shared_ptr<asio::cancellation_signal> signal);
    asio::awaitable<void> dispatch(protocol::Message message);
    asio::awaitable<void> carryOut(ClientStep step);
    asio::awaitable<void> sendProof(protocol::Message proof, bool pairing);
    asio::awaitable<void> handshakeCancelled();
    asio::awaitable<void> answerPing(protocol::Message pong);
    void takePong(const protocol::Pong& pong);
    void resolvePing(std::uint32_t sequence, PingResult result);
    void resolveConnect(Outcome outcome);
    void becomeReady(ClientEstablished established);
    asio::awaitable<bool> transmit(protocol::Message message);
    std::shared_ptr<ByteChannel> channel(protocol::Channel channel) const;
    std::shared_ptr<asio::cancellation_signal> track();
    std::uint32_t takeSequence() { return nextSequence_++; }

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<Transport> transport_;
    ClientConfiguration configuration_;
    support::EventStream<protocol::Message> messages_;
    support::EventStream<Outcome> connectResult_{support::Buffering::oldest(1)};

    // Written only on the strand; read elsewhere under the lock.
    mutable std::mutex viewMutex_;
    ClientHandshake core_;
    std::optional<ClientSessionError> closeReason_;
    LinkEstimator link_;
    std::uint64_t keepalivesSent_ = 0;
    std::size_t trackedTasks_ = 0;

    std::map<std::uint32_t, PendingPing> pings_;
    std::uint32_t nextSequence_ = 0;
    std::vector<std::shared_ptr<asio::cancellation_signal>> tasks_;
    bool tasksStopped_ = false;
    bool leftByCaller_ = false;
};

}  // namespace velmor::transport
