#pragma once
// The host's object for one connected device: runs the device's host session, opens the device's sealed
// video flow once the session is authenticated, feeds it frames and sound through a video sender, keeps
// the device's sound settings and reports, and passes every other device message to the application
// through a bounded message stream whose clipboard and paste text is held to a byte budget.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/message.hpp"
#include "kit/support/event_stream.hpp"
#include "kit/transport/admission/host_authority.hpp"
#include "kit/transport/session/host_configuration.hpp"
#include "kit/transport/session/host_session.hpp"
#include "kit/transport/session/session_reasons.hpp"
#include "kit/transport/session/text_backlog.hpp"
#include "kit/transport/core/transport.hpp"
#include "kit/transport/pairing/typed_pairing_gate.hpp"
#include "kit/transport/videoflow/video_flow_host_core.hpp"
#include "kit/video/encoded_frame.hpp"
#include "kit/video/frame_answer.hpp"
#include "kit/video/encoded_sound.hpp"
#include "kit/video/sound_sender_core.hpp"
#include "kit/video/video_sender_core.hpp"
#include "kit/wiring/host_connection_configuration.hpp"

namespace velmor::video {
class VideoSender;
}
namespace velmor::transport::videoflow {
class VideoFlowHostSocket;
}

namespace velmor::transport::wiring {

enum class HostVideoFailure : std::uint8_t { socketFailed, invalidConfiguration, offerNotSent };
std::string_view name(HostVideoFailure failure) noexcept;

// What happens to a host connection: its session's events, passed on unchanged, and its video flow's.
class HostConnectionEvent {
public:
    enum class Kind : std::uint8_t { session, videoOffered, videoFailed, videoReady, videoStopped };

    static HostConnectionEvent session(ConnectionEvent event) { return HostConnectionEvent(std::move(event)); }
    static HostConnectionEvent videoOffered(std::uint16_t port) { return HostConnectionEvent(Kind::videoOffered, port); }
    static HostConnectionEvent videoFailed(HostVideoFailure failure) { return HostConnectionEvent(failure); }
    static HostConnectionEvent videoReady() { return HostConnectionEvent(Kind::videoReady, 0); }
    static HostConnectionEvent videoStopped() { return HostConnectionEvent(Kind::videoStopped, 0); }

    Kind kind() const noexcept { return kind_; }
    const std::optional<ConnectionEvent>& sessionEvent() const noexcept { return event_; }
    std::optional<std::uint16_t> port() const noexcept;
    std::optional<HostVideoFailure> failure() const noexcept;

    friend bool operator==(const HostConnectionEvent&, const HostConnectionEvent&) = default;

private:
    explicit HostConnectionEvent(ConnectionEvent event) : kind_(Kind::session), event_(std::move(event)) {}
    explicit HostConnectionEvent(HostVideoFailure failure) : kind_(Kind::videoFailed), failure_(failure) {}
    HostConnectionEvent(Kind kind, std::uint16_t port) : kind_(kind), port_(port) {}

    Kind kind_;
    std::optional<ConnectionEvent> event_;
    std::uint16_t port_ = 0;
    HostVideoFailure failure_ = HostVideoFailure::socketFailed;
};
std::ostream& operator<<(std::ostream& out, const HostConnectionEvent& event);

struct HostVideoStats {
    video::VideoSenderStats sender;
    videoflow::VideoFlowHostStats socket;
    friend bool operator==(const HostVideoStats&, const HostVideoStats&) = default;
};

// The picture the application encodes for this device.
struct VideoPicture {
    int width = 0;
    int height = 0;
    int maximumFramesPerSecond = 0;
    friend bool operator==(const VideoPicture&, const VideoPicture&) = default;
};

// Holds the connection's video socket behind one lock, so that the session's shut hook, the sender's
// datagram function and the connection can reach it from their own executors. Once shut it stays shut.
class HostVideoGate {
public:
    // False, keeping nothing, when the gate is shut or already holds a socket.
    bool install(std::shared_ptr<videoflow::VideoFlowHostSocket> socket);
    // Takes the socket out and closes it; later installs are refused.
    void shut();
    bool isShut() const;
    std::shared_ptr<videoflow::VideoFlowHostSocket> socket() const;
    // Sends one datagram through the socket, through the path function when one is given; dropped
    // without a socket.
    void send(std::span<const std::uint8_t> datagram, const DatagramPath& path) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<videoflow::VideoFlowHostSocket> socket_;
    bool isShut_ = false;
};

// The device's messages that the connection does not consume; one consumer. Ends after the buffered
// messages when the session's stream ends, and at once when the session discarded its input.
class HostConnectionMessages {
public:
    asio::awaitable<std::optional<protocol::Message>> next();

private:
    friend class HostConnection;
    HostConnectionMessages(support::EventStream<protocol::Message> inner, std::shared_ptr<HostSession> session,
                           std::shared_ptr<TextBacklog> text)
        : inner_(std::move(inner)), session_(std::move(session)), text_(std::move(text)) {}
    support::EventStream<protocol::Message> inner_;
    std::shared_ptr<HostSession> session_;
    std::shared_ptr<TextBacklog> text_;
};

class HostConnection : public std::enable_shared_from_this<HostConnection> {
public:
    static std::shared_ptr<HostConnection> make(asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                                                std::shared_ptr<HostAuthority> authority,
                                                HostConnectionConfiguration configuration,
                                                std::optional<TypedPairingGate> pairingGate = std::nullopt);
    ~HostConnection();
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    // Runs the connection; returns when its session's events have ended. A second call returns at once.
    asio::awaitable<void> start();
    asio::awaitable<HostSession::State> state();
    // The session discarded its unread input (local close, revocation, replacement). Any thread.
    bool hasDiscardedInput() const noexcept;
    // The session has been shut, for any reason. Any thread.
    bool isClosing() const noexcept;
    // A newer connection of the same device took over from this one.
    asio::awaitable<bool> isReplaced(DeviceID by);
    asio::awaitable<std::optional<DeviceID>> device();
    asio::awaitable<std::optional<protocol::Capabilities>> capabilities();
    asio::awaitable<std::optional<protocol::PeerCapabilities>> peerCapabilities();
    // Throws SessionError; a video flow offer is the connection's own (reservedMessage). Display lists and
    // device counts that the device cannot take are dropped without error.
    asio::awaitable<void> send(protocol::Message message);
    // Ends the session with a farewell carrying the reason; a second call does nothing.
    asio::awaitable<void> close(protocol::Disconnect::Reason reason);

    support::EventStream<HostConnectionEvent> events() const { return events_; }
    HostConnectionMessages messages() const { return HostConnectionMessages(inner_, session_, textBacklog_); }
    const std::optional<IPAddress>& remoteAddress() const noexcept { return remoteAddress_; }
    const std::shared_ptr<Transport>& transport() const noexcept { return transport_; }
    const std::shared_ptr<HostSession>& session() const noexcept { return session_; }
    asio::awaitable<std::optional<protocol::StatsReport>> lastClientReport();

    // Video.
    asio::awaitable<bool> isVideoReady();
    // False, without touching the sender, while video is not ready; rethrows VideoPacketizationError.
    asio::awaitable<bool> sendFrame(video::EncodedFrame frame);
    asio::awaitable<bool> needsKeyframe();
    // One frame in one turn: not ready, the frame is not sent; ready, it is sent when `takesDelta` or it is
    // a keyframe (a member's video starts with one); either way the answer says what the next frame needs.
    asio::awaitable<video::FrameAnswer> offerFrame(video::EncodedFrame frame, bool takesDelta);
    asio::awaitable<std::int64_t> targetBitrate();
    asio::awaitable<std::int64_t> encoderBitrate();
    asio::awaitable<void> setVideoPicture(int width, int height, int maximumFramesPerSecond);
    asio::awaitable<int> videoFrameRate(std::optional<double> motion);
    asio::awaitable<std::optional<HostVideoStats>> videoStats();
    std::optional<std::uint16_t> videoPort() const;
    std::optional<IPAddress> videoPeerAddress() const;

    // Displays and shared use.
    asio::awaitable<bool> listsDisplays();
    asio::awaitable<bool> sharesHost();
    asio::awaitable<bool> sendDisplayList(protocol::DisplayList list);
    asio::awaitable<bool> sendDevices(protocol::DevicesConnected devices);

    // Sound.
    asio::awaitable<bool> hasAskedForSound();
    asio::awaitable<bool> wantsSound();
    asio::awaitable<bool> keepsMacPlaying();
    asio::awaitable<bool> sendSound(video::EncodedSound sound);
    // The status the device has been told (or is about to be told); none when the device does not take
    // sound status or the send failed.
    asio::awaitable<std::optional<protocol::SoundStatus>> sendSoundStatus(bool isMacQuiet, bool isMacPlaying);
    asio::awaitable<std::optional<video::SoundSenderStats>> soundStats();

private:
    struct Private {};

public:
    HostConnection(Private, asio::any_io_executor executor, std::shared_ptr<Transport> transport,
                   std::shared_ptr<HostAuthority> authority, HostConnectionConfiguration configuration,
                   std::optional<TypedPairingGate> pairingGate);

private:
    asio::awaitable<void> startBody();
    asio::awaitable<void> eventPump(support::EventStream<ConnectionEvent> sessionEvents);
    asio::awaitable<void> messagePump(HostSessionMessages sessionMessages);
    asio::awaitable<void> route(protocol::Message message);
    asio::awaitable<void> deliver(protocol::Message message);
    asio::awaitable<void> startVideo();
    asio::awaitable<void> stopVideo();
    asio::awaitable<void> sendBody(protocol::Message message);
    asio::awaitable<bool> sendDisplayListBody(protocol::DisplayList list);
    asio::awaitable<bool> sendDevicesBody(protocol::DevicesConnected devices);
    asio::awaitable<std::optional<protocol::SoundStatus>> sendSoundStatusBody(bool isMacQuiet, bool isMacPlaying);
    bool isAuthenticatedWith(protocol::VideoCodecSet feature) const;
    bool isVideoReadyNow() const;
    bool hasAskedForSoundNow() const;
    void emit(HostConnectionEvent event) { events_.push(std::move(event)); }

    asio::strand<asio::any_io_executor> strand_;
    support::EventStream<HostConnectionEvent> events_;
    support::EventStream<protocol::Message> inner_;
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<HostAuthority> authority_;
    std::optional<IPAddress> remoteAddress_;
    std::shared_ptr<HostSession> session_;
    HostConnectionConfiguration configuration_;
    std::shared_ptr<HostVideoGate> gate_ = std::make_shared<HostVideoGate>();
    std::shared_ptr<TextBacklog> textBacklog_;
    std::shared_ptr<video::VideoSender> sender_;
    std::optional<protocol::SoundSettings> soundSettings_;
    protocol::SoundStatus toldSoundStatus_;
    std::optional<protocol::SoundStatus> wantedSoundStatus_;
    bool isTellingSound_ = false;
    std::optional<std::uint32_t> flowID_;
    bool clientIsReady_ = false;
    bool hasStarted_ = false;
    std::optional<TypedPairingGate> pairingGate_;
    std::optional<VideoPicture> picture_;
    std::optional<protocol::StatsReport> lastClientReport_;
    support::EventStream<int> ended_{support::Buffering::unbounded()};
};

}  // namespace velmor::transport::wiring
