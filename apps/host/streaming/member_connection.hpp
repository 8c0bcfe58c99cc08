#pragma once
// The operations of one device's connection that the streaming session uses, so that the session runs over a
// live host connection or over a scripted one in tests. Every operation is best effort for the session.
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "kit/protocol/hello.hpp"
#include "kit/protocol/message.hpp"
#include "kit/transport/core/identity.hpp"
#include "kit/video/encoded_frame.hpp"
#include "kit/video/frame_answer.hpp"
#include "kit/video/encoded_sound.hpp"

namespace velmor::transport::wiring {
class HostConnection;
class HostConnectionMessages;
}

namespace velmor::hoststreaming {

class MemberConnection {
  public:
    virtual ~MemberConnection() = default;
    // Any thread, without waiting.
    virtual bool hasDiscardedInput() const = 0;
    virtual asio::awaitable<std::optional<protocol::Capabilities>> capabilities() = 0;
    virtual asio::awaitable<std::optional<protocol::PeerCapabilities>> peerCapabilities() = 0;
    // Throws when the message cannot be sent.
    virtual asio::awaitable<void> send(protocol::Message message) = 0;
    virtual asio::awaitable<void> close(protocol::Disconnect::Reason reason) = 0;
    virtual asio::awaitable<bool> isVideoReady() = 0;
    // One frame in one call: sent when the video is ready and `takesDelta` or it is a keyframe; the answer
    // says what the next frame needs, so the session asks nothing more per frame.
    virtual asio::awaitable<video::FrameAnswer> offerFrame(video::EncodedFrame frame, bool takesDelta) = 0;
    virtual asio::awaitable<bool> needsKeyframe() = 0;
    virtual asio::awaitable<std::int64_t> encoderBitrate() = 0;
    virtual asio::awaitable<void> setVideoPicture(int width, int height, int maximumFramesPerSecond) = 0;
    virtual asio::awaitable<int> videoFrameRate(std::optional<double> motion) = 0;
    virtual asio::awaitable<bool> listsDisplays() = 0;
    virtual asio::awaitable<bool> sendDisplayList(protocol::DisplayList list) = 0;
    virtual asio::awaitable<bool> hasAskedForSound() = 0;
    virtual asio::awaitable<bool> keepsMacPlaying() = 0;
    // Sends the packet when the device asked for sound and its video flow is ready; true when sent.
    virtual asio::awaitable<bool> sendSound(video::EncodedSound sound) = 0;
    // Tells a device that hears sound whether this computer is quiet and plays, when that changed.
    virtual asio::awaitable<void> sendSoundStatus(bool isMacQuiet, bool isMacPlaying) = 0;
    // The device's next message for the session; nothing once the connection's messages end. One reader.
    virtual asio::awaitable<std::optional<protocol::Message>> nextMessage() = 0;
    // The device has a newer admitted session and this one is no longer admitted.
    virtual asio::awaitable<bool> isReplaced(transport::DeviceID by) = 0;
};

// The live connection of a device.
class HostConnectionMember : public MemberConnection {
  public:
    explicit HostConnectionMember(std::shared_ptr<transport::wiring::HostConnection> connection)
        : connection_(std::move(connection)) {}
    const std::shared_ptr<transport::wiring::HostConnection>& connection() const { return connection_; }

    bool hasDiscardedInput() const override;
    asio::awaitable<std::optional<protocol::Capabilities>> capabilities() override;
    asio::awaitable<std::optional<protocol::PeerCapabilities>> peerCapabilities() override;
    asio::awaitable<void> send(protocol::Message message) override;
    asio::awaitable<void> close(protocol::Disconnect::Reason reason) override;
    asio::awaitable<bool> isVideoReady() override;
    asio::awaitable<video::FrameAnswer> offerFrame(video::EncodedFrame frame, bool takesDelta) override;
    asio::awaitable<bool> needsKeyframe() override;
    asio::awaitable<std::int64_t> encoderBitrate() override;
    asio::awaitable<void> setVideoPicture(int width, int height, int maximumFramesPerSecond) override;
    asio::awaitable<int> videoFrameRate(std::optional<double> motion) override;
    asio::awaitable<bool> listsDisplays() override;
    asio::awaitable<bool> sendDisplayList(protocol::DisplayList list) override;
    asio::awaitable<bool> hasAskedForSound() override;
    asio::awaitable<bool> keepsMacPlaying() override;
    asio::awaitable<bool> sendSound(video::EncodedSound sound) override;
    asio::awaitable<void> sendSoundStatus(bool isMacQuiet, bool isMacPlaying) override;
    asio::awaitable<std::optional<protocol::Message>> nextMessage() override;
    asio::awaitable<bool> isReplaced(transport::DeviceID by) override;

  private:
    std::shared_ptr<transport::wiring::HostConnection> connection_;
    std::shared_ptr<transport::wiring::HostConnectionMessages> messages_;
};

}  // namespace velmor::hoststreaming
