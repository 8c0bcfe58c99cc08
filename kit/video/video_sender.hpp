#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "kit/protocol/message.hpp"
#include "kit/support/owned_tasks.hpp"
#include "kit/support/sleep.hpp"
#include "kit/video/encoded_sound.hpp"
#include "kit/video/frame_answer.hpp"
#include "kit/video/sound_sender_core.hpp"
#include "kit/video/video_sender_core.hpp"

namespace velmor::video {

// The host end of one device's video flow: owns a VideoSenderCore and the sound sealing state on one
// strand, hands sealed datagrams to `sendDatagram` (called on the strand, once per datagram) and keeps
// at most one pacing wake-up pending. Every operation runs on the strand. The pending wake-up ends at once
// when the sender stops or goes; stop() returns once it has ended.
class VideoSender : public std::enable_shared_from_this<VideoSender> {
  public:
    using SendDatagram = std::function<void(std::span<const std::uint8_t>)>;
    using Clock = std::function<Instant()>;

    // Throws VideoPacketizationError when the datagram length leaves no room for a fragment.
    // `clock` and `sleep` default to the monotonic uptime clock and a timer on it.
    static std::shared_ptr<VideoSender> create(asio::any_io_executor executor,
                                               const protocol::VideoFlowOffer& offer,
                                               VideoSenderConfiguration configuration,
                                               SendDatagram sendDatagram, Clock clock = {},
                                               support::Sleep sleep = {});

    asio::awaitable<std::int64_t> targetBitrate();
    asio::awaitable<std::int64_t> encoderBitrate();
    asio::awaitable<bool> needsKeyframe();
    asio::awaitable<VideoSenderStats> stats();
    asio::awaitable<void> setPicture(int width, int height, int maximumFramesPerSecond);
    asio::awaitable<int> framesPerSecond(std::optional<double> motion);
    asio::awaitable<bool> isClosed();
    // True when admitted; rethrows VideoPacketizationError for a frame that cannot be cut.
    asio::awaitable<bool> send(EncodedFrame frame);
    // Sends the frame, when one is given, and answers in the same turn what the next frame needs; a frame
    // that cannot be cut is not admitted. `isVideoReady` is false once the sender is closed.
    asio::awaitable<FrameAnswer> offer(std::optional<EncodedFrame> frame);
    // Feedback from the device: statistics reports, NACKs and keyframe requests; others are ignored.
    asio::awaitable<void> handle(protocol::Message message);
    // Sealed and handed over at once, outside the pacing; true when handed over.
    asio::awaitable<bool> sendSound(EncodedSound sound);
    asio::awaitable<void> setSendsSound(bool sendsSound);
    asio::awaitable<SoundSenderStats> soundStats();
    asio::awaitable<void> stop();

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  private:
    VideoSender(asio::any_io_executor executor, const protocol::VideoFlowOffer& offer,
                VideoSenderConfiguration configuration, SendDatagram sendDatagram, Clock clock,
                support::Sleep sleep);

    asio::awaitable<bool> sendOnStrand(EncodedFrame frame);
    asio::awaitable<FrameAnswer> offerOnStrand(std::optional<EncodedFrame> frame);
    asio::awaitable<void> handleOnStrand(protocol::Message message);
    asio::awaitable<bool> sendSoundOnStrand(EncodedSound sound);

    void pump();
    void scheduleWake(Duration after);

    asio::strand<asio::any_io_executor> strand_;
    VideoSenderCore core_;
    SoundSenderCore sound_;
    SendDatagram sendDatagram_;
    Clock clock_;
    support::Sleep sleep_;
    bool wakePending_ = false;
    std::uint64_t wakeGeneration_ = 0;
    support::OwnedTasks wakes_;
};

}  // namespace velmor::video
