#pragma once
// The streaming session's video feed: each encoded frame to every member whose video is ready (each member's
// video starting with a keyframe), in one call per member whose answer says what the next frame needs; the
// shared encoder asked for a keyframe at most twice a second; its bitrate from the slowest ready member; every
// 250 ms the capture frame rate from the members' senders; and every 100 ms a keyframe of the last picture
// when a member lacks one. It runs on the session's strand and sees the session only through its `Roster`;
// it may outlive the session, whose roster then reads empty.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "apps/host/streaming/capture_pipeline.hpp"
#include "apps/host/streaming/session_member.hpp"
#include "kit/transport/core/transport_support.hpp"

namespace velmor::hoststreaming {

// The shared encoder's keyframe limit: at most one request per interval, counted from the last request or
// from the last keyframe that went out, whichever is later (so one device that keeps asking gets at most two
// keyframes a second).
struct SharedKeyframeLimit {
    static constexpr std::chrono::microseconds interval = std::chrono::milliseconds(500);
    std::optional<std::uint64_t> askedAtMicros;

    // Whether the encoder may be asked now; records the request when so.
    bool ask(std::uint64_t nowMicros);
    void wentOut(std::uint64_t nowMicros) { askedAtMicros = nowMicros; }
    void reset() { askedAtMicros.reset(); }
};

class SessionVideoFeed : public std::enable_shared_from_this<SessionVideoFeed> {
  public:
    // What the feed reads of the session, on the session's strand.
    struct Roster {
        std::function<std::vector<std::shared_ptr<SessionMember>>()> members;
        // The owner's place is held while its device reconnects: then no member's rate stands in.
        std::function<bool()> holdsPlace;
        // A capture is applied.
        std::function<bool()> isApplied;
        std::function<bool()> isOver;
    };

    SessionVideoFeed(std::shared_ptr<CapturePipeline> pipeline, transport::MonotonicMicros now, Roster roster);

    // The bitrate the shared encoder should use now: the smallest of the ready members' senders.
    asio::awaitable<std::int64_t> sharedBitrate();
    // Asks the encoder for a keyframe unless the limit holds it back.
    void askForKeyframe();
    // A capture was applied: every member's video starts again with a keyframe, which may be asked for at once.
    void restart(const std::vector<std::shared_ptr<SessionMember>>& members);
    // Runs until the pipeline's frames end or the task is cancelled.
    asio::awaitable<void> forwardFrames();
    // The capture frame rate and the bitrate follow the members' senders.
    asio::awaitable<void> adaptVideo();
    // A member without a keyframe, or whose sender wants one: a keyframe of the last picture.
    asio::awaitable<void> keyframeCheck();

  private:
    asio::awaitable<std::int64_t> bitrateWithoutReadyMember(std::vector<std::shared_ptr<SessionMember>> members);

    std::shared_ptr<CapturePipeline> pipeline_;
    transport::MonotonicMicros now_;
    Roster roster_;
    SharedKeyframeLimit keyframeLimit_;
};

}  // namespace velmor::hoststreaming
