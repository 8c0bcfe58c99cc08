#pragma once
// The device end of one connection to a host: wraps the device session over one transport, runs the
// handshake, then hands the application the host's messages, the video frames ready for its decoder and
// the sound packets on three streams; filters what it sends by what the host understands, measures the
// link once per ping interval, and on every video flow offer opens the sealed UDP flow and a receiver.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/message.hpp"
#include "kit/protocol/sound_messages.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/support/sleep.hpp"
#include "kit/transport/session/client_configuration.hpp"
#include "kit/transport/session/client_session.hpp"
#include "kit/transport/session/link_estimator.hpp"
#include "kit/transport/pairing/pairing_payload.hpp"
#include "kit/transport/quic/quic_connector.hpp"
#include "kit/transport/quic/quic_support.hpp"
#include "kit/transport/core/transport.hpp"
#include "kit/transport/videoflow/video_flow_support.hpp"
#include "kit/video/delivery_policy.hpp"
#include "kit/video/encoded_frame.hpp"
#include "kit/video/video_receiver_core.hpp"
#include "kit/support/error.hpp"

namespace velmor::video {
class VideoReceiverFlow;
}
namespace velmor::transport::videoflow {
class VideoFlowClientSocket;
}

namespace velmor::transport::wiring {

// Lets an outside party stop a connect after the transport exists and before the handshake starts.
class ConnectGate {
public:
    virtual ~ConnectGate() = default;
    // Asked once per connect; false stops it.
    virtual bool admit() = 0;
    // An admitted connect failed in a way that frees what admit() granted.
    virtual void release() = 0;
};

struct ClientConnectionConfiguration {
    explicit ClientConnectionConfiguration(ClientConfiguration session) : session(std::move(session)) {}

    ClientConfiguration session;
    video::VideoReceiverConfiguration video;
    bool isVideoEnabled = true;
    std::chrono::nanoseconds pingInterval = std::chrono::seconds(1);
    std::int64_t maxBufferedFrames = 240;  // below 1 counts as 1
    quic::QUICConnectorConfiguration connector;
    std::optional<std::uint16_t> videoPortOverride;  // none: the offer's port
    // Where the video socket binds on 127.0.0.1; a function that yields nothing fails the video start.
    std::function<std::optional<std::uint16_t>()> videoLocalPort;
    std::shared_ptr<ConnectGate> gate;
    // Called with each move token the host issues (the message still reaches messages()); a connection
    // dialled from away hands it to its front, so that the host follows the device to a new address.
    std::function<void(const protocol::MoveToken&)> onMoveToken;
    // The waits of the pinger and the keyframe ticker, and the clock of the decode-queue gate.
    support::Sleep sleep = support::sleepContinuous;
    std::function<video::Instant()> clock = [] { return support::UptimeClock::now(); };
};

// Why video is not running.
struct ClientVideoFailure {
    enum class Kind : std::uint8_t { socket, hostAddressUnknown };
    Kind kind = Kind::hostAddressUnknown;
    std::optional<videoflow::VideoFlowSocketError::Kind> socketError;  // `socket` only

    static ClientVideoFailure socket(videoflow::VideoFlowSocketError::Kind e) { return {Kind::socket, e}; }
    static ClientVideoFailure hostAddressUnknown() { return {Kind::hostAddressUnknown, std::nullopt}; }
    friend bool operator==(const ClientVideoFailure&, const ClientVideoFailure&) = default;
};

struct ClientLinkStats {
    std::optional<std::chrono::microseconds> roundTrip;  // smoothed
    std::int64_t clockOffsetMicros = 0;                   // host clock minus device clock, smoothed
    std::int64_t roundTripSamples = 0;
    bool isVideoRunning = false;
    video::DeliveryStats delivery;
    video::VideoReceiverStats receiver;
    std::int64_t framesSkippedUnread = 0;
    std::optional<ClientVideoFailure> videoFailure;
    friend bool operator==(const ClientLinkStats&, const ClientLinkStats&) = default;
};

// Why a connection could not be made or ended: a failed QUIC connect to one address, a failure of the
// session once the transport existed, or the failure of the last of several addresses.
class ClientConnectionError : public support::Error {
public:
    enum class Kind : std::uint8_t { transport, session, unreachable };

    static ClientConnectionError transport(quic::QUICTransportError::Kind e) { return {Kind::transport, e}; }
    static ClientConnectionError session(ClientSessionError e) { return {Kind::session, std::move(e)}; }
    static ClientConnectionError session(ClientSessionError::Kind e) { return session(ClientSessionError(e)); }
    static ClientConnectionError unreachable(quic::QUICTransportError::Kind e) { return {Kind::unreachable, e}; }

    Kind kind() const noexcept { return kind_; }
    // `transport` and `unreachable`.
    std::optional<quic::QUICTransportError::Kind> transportError() const noexcept;
    // `session`.
    std::optional<ClientSessionError> sessionError() const;
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const ClientConnectionError& a, const ClientConnectionError& b) {
        return a.kind_ == b.kind_ && a.value_ == b.value_;
    }

private:
    using Value = std::variant<quic::QUICTransportError::Kind, ClientSessionError>;
    ClientConnectionError(Kind kind, Value value);
    Kind kind_;
    Value value_;
    std::string description_;
};

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    using Established = ClientEstablished;
    using Credentials = ClientCredentials;

    static constexpr std::chrono::milliseconds videoHelloInterval{250};
    static constexpr std::chrono::milliseconds keyframeTickInterval{100};
    static constexpr std::size_t soundCapacity = 25;

    // Builds the session and the streams; starts nothing.
    static std::shared_ptr<ClientConnection> make(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                                                  ClientIdentity identity, ClientConnectionConfiguration configuration);
    ~ClientConnection();

    // Runs the handshake once; throws ClientConnectionError. The connection has ended when it throws.
    asio::awaitable<Established> connect(Credentials credentials);
    // One message to the host, filtered by what the host understands; throws the session's SessionError.
    asio::awaitable<void> send(protocol::Message message);
    // Ends the connection on the device's own initiative.
    asio::awaitable<void> disconnect();
    asio::awaitable<ClientLinkStats> linkStats();

    ClientSessionState state() const;
    std::optional<ClientConnectionError> closeReason() const;

    // Frames for the decoder (oldest kept; a new frame is dropped when full), the host's messages (oldest
    // kept) and sound (newest 25 kept). Each has one reader and ends when the connection ends.
    support::EventStream<video::EncodedFrame> frames() const { return frames_; }
    support::EventStream<protocol::Message> messages() const { return messages_; }
    support::EventStream<protocol::AudioPacket> sound() const { return sound_; }

    // QUIC to one host address with the credentials' pinned fingerprint, then the handshake.
    static asio::awaitable<std::pair<std::shared_ptr<ClientConnection>, Established>> dial(
        asio::any_io_executor executor, IPAddress address, std::uint16_t port, Credentials credentials,
        ClientIdentity identity, ClientConnectionConfiguration configuration);
    // QUIC to the payload's allowed addresses in turn; the first that answers runs the pairing handshake.
    static asio::awaitable<std::pair<std::shared_ptr<ClientConnection>, Established>> pair(
        asio::any_io_executor executor, PairingPayload payload, std::string deviceName, ClientIdentity identity,
        ClientConnectionConfiguration configuration);

    const std::shared_ptr<ClientSession>& session() const noexcept { return session_; }
    // How long one ping waits for its pong: the interval, but at least 1 s.
    static std::chrono::nanoseconds pingTimeout(std::chrono::nanoseconds interval);

    struct Private;
    ClientConnection(Private, asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                     ClientIdentity identity, ClientConnectionConfiguration configuration);

private:
    using Task = std::shared_ptr<asio::cancellation_signal>;

    asio::awaitable<std::optional<Established>> connectOnStrand(Credentials credentials);
    asio::awaitable<void> sendOnStrand(protocol::Message message);
    asio::awaitable<void> disconnectOnStrand();
    asio::awaitable<ClientLinkStats> linkStatsOnStrand();
    void ended(ClientConnectionError reason);
    Task spawn(asio::awaitable<void> body);
    static asio::awaitable<void> pump(std::shared_ptr<ClientConnection> self);
    static asio::awaitable<void> pinger(std::weak_ptr<ClientConnection> weak, std::shared_ptr<ClientSession> session,
                                        std::chrono::nanoseconds interval, support::Sleep sleep);
    asio::awaitable<void> sendIgnoringFailure(protocol::Message message);

    // Video.
    asio::awaitable<void> startVideo(protocol::VideoFlowOffer offer);
    std::shared_ptr<videoflow::VideoFlowClientSocket> videoSocket(const protocol::VideoFlowOffer& offer,
                                                                  const IPAddress& host);
    void stopVideo();
    asio::awaitable<void> deliverFrame(video::EncodedFrame frame);
    asio::awaitable<std::shared_ptr<video::VideoReceiverFlow>> makeFlow(const protocol::VideoFlowOffer& offer);
    void runFlow(const protocol::VideoFlowOffer& offer, std::shared_ptr<video::VideoReceiverFlow> flow,
                 support::EventStream<std::vector<std::uint8_t>> datagrams);
    asio::awaitable<void> replaceOverflowed(protocol::VideoFlowOffer offer,
                                            std::shared_ptr<video::VideoReceiverFlow> overflowed,
                                            support::EventStream<std::vector<std::uint8_t>> datagrams);
    static asio::awaitable<void> feed(std::weak_ptr<ClientConnection> weak, protocol::VideoFlowOffer offer,
                                      std::shared_ptr<video::VideoReceiverFlow> flow,
                                      support::EventStream<std::vector<std::uint8_t>> datagrams);
    static asio::awaitable<void> frameDelivery(std::weak_ptr<ClientConnection> weak,
                                               std::shared_ptr<video::VideoReceiverFlow> flow);
    static asio::awaitable<void> soundDelivery(support::EventStream<protocol::AudioPacket> from,
                                               support::EventStream<protocol::AudioPacket> to);
    static asio::awaitable<void> keyframeTicker(std::weak_ptr<ClientConnection> weak, support::Sleep sleep);

    asio::any_io_executor executor_;
    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<Transport> transport_;
    ClientConnectionConfiguration configuration_;
    std::shared_ptr<ClientSession> session_;
    support::EventStream<video::EncodedFrame> frames_;
    support::EventStream<protocol::Message> messages_;
    support::EventStream<protocol::AudioPacket> sound_;

    // Changed only on the strand.
    bool acceptsSound_ = false;
    bool listsDisplays_ = false;
    bool sharesHost_ = false;
    bool typesCharacters_ = false;
    bool marksPasswords_ = false;
    bool connectCalled_ = false;
    std::shared_ptr<videoflow::VideoFlowClientSocket> socket_;
    std::shared_ptr<video::VideoReceiverFlow> flow_;
    std::vector<Task> videoTasks_;
    Task pinger_;
    LinkEstimator link_;
    std::int64_t framesSkippedUnread_ = 0;
    video::DecodeQueueGate gate_;
    std::optional<ClientVideoFailure> videoFailure_;
    bool hasEnded_ = false;

    mutable std::mutex closeMutex_;
    std::optional<ClientConnectionError> closeReason_;
};

}  // namespace velmor::transport::wiring
