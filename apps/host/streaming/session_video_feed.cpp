/*
 * Passes the shared encoder's frames to the members and steers the encoder from what their
 * connections report. The frame loop runs until the frames end, while the keyframe check and the
 * rate adaptation are single passes that the caller repeats. The loop and the keyframe check share
 * each member's sent-keyframe mark, and keyframe requests go through one limit. Restarting clears
 * both, so a newly applied capture begins with a clean state. Members can leave during any wait,
 * so each pass works on its own copy of the list.
 */
#include "apps/host/streaming/session_video_feed.hpp"

#include <algorithm>
#include <system_error>

#include <asio/use_awaitable.hpp>

#include "apps/host/streaming/stream_session_internal.hpp"
#include "kit/support/error.hpp"
#include "kit/support/whole_micros.hpp"

namespace velmor::hoststreaming {

using namespace std::chrono_literals;

// The first request passes because nothing is recorded yet. With a request at 1,000,000, one at
// 1,499,999 is refused and one at 1,500,000 passes and becomes the new start. A time before the
// recorded one is refused, since the unsigned subtraction would wrap to a huge value.
bool SharedKeyframeLimit::ask(std::uint64_t nowMicros) {
    if (!askedAtMicros ||
        (nowMicros >= *askedAtMicros && nowMicros - *askedAtMicros >= support::wholeMicros(interval))) {
        askedAtMicros = nowMicros;
        return true;
    }
    return false;
}

SessionVideoFeed::SessionVideoFeed(std::shared_ptr<CapturePipeline> pipeline, transport::MonotonicMicros now,
                                   Roster roster)
    : pipeline_(std::move(pipeline)), now_(std::move(now)), roster_(std::move(roster)) {}

asio::awaitable<std::int64_t> SessionVideoFeed::sharedBitrate() {
    auto self = shared_from_this();
    // The list as it is now: it may be empty by the time the waits below are over.
    auto members = roster_.members();
    if (members.empty()) co_return 0;
    std::optional<std::int64_t> smallest;
    for (const auto& m : members) {
        if (co_await m->connection->isVideoReady()) {
            auto rate = co_await m->connection->encoderBitrate();
            // With ready members at 8,000,000 and 5,000,000 the result is 5,000,000; members that
            // are not ready do not count.
            smallest = smallest ? std::min(*smallest, rate) : rate;
        }
    }
    if (smallest) co_return *smallest;
    co_return co_await bitrateWithoutReadyMember(std::move(members));
}

// Answers 0 for an empty list or a held place, otherwise the rate of the member at the front,
// ready or not.
asio::awaitable<std::int64_t> SessionVideoFeed::bitrateWithoutReadyMember(
    std::vector<std::shared_ptr<SessionMember>> members) {
    if (members.empty() || roster_.holdsPlace()) co_return 0;
    co_return co_await members.front()->connection->encoderBitrate();
}

void SessionVideoFeed::askForKeyframe() {
    if (keyframeLimit_.ask(now_())) {
        pipeline_->requestKeyframe();
    }
}

void SessionVideoFeed::restart(const std::vector<std::shared_ptr<SessionMember>>& members) {
    for (const auto& m : members) m->hasSentKeyframe = false;
    keyframeLimit_.reset();
}

asio::awaitable<void> SessionVideoFeed::forwardFrames() {
    auto self = shared_from_this();
    auto frames = pipeline_->frames();
    while (true) {
        auto frame = co_await nextOrEnd(frames);
        if (!frame) co_return;
        // One call per member: each answers with what the next frame needs (a keyframe, the bitrate its
        // sender wants), so the shared bitrate follows without asking anyone again.
        auto members = roster_.members();
        std::vector<std::pair<std::shared_ptr<SessionMember>, std::int64_t>> readyRates;
        for (const auto& m : members) {
            auto answer = co_await bestEffort(m->connection->offerFrame(*frame, m->hasSentKeyframe));
            // A missing answer counts as video that is not ready. Clearing the mark makes the
            // member begin with a keyframe when it is ready again.
            if (!answer || !answer->isVideoReady) {
                m->hasSentKeyframe = false;
                continue;
            }
            // Recorded before the sent check, so a ready member still waiting for its keyframe
            // also holds the shared bitrate down.
            readyRates.emplace_back(m, answer->encoderBitrate);
            if (!answer->isSent) {  // its video starts with a keyframe
                askForKeyframe();
                continue;
            }
            if (frame->isKeyframe) {
                m->hasSentKeyframe = true;
                // Restarts the interval at the keyframe's own time, so a request from a later
                // member in this same round is held back.
                keyframeLimit_.wentOut(now_());
            }
            if (answer->needsKeyframe) askForKeyframe();
        }
        // Of the members still in the session once every answer is in.
        const auto present = roster_.members();
        std::optional<std::int64_t> smallest;
        for (const auto& [m, rate] : readyRates) {
            // A member that left while others were being asked must not keep the bitrate low.
            if (std::find(present.begin(), present.end(), m) == present.end()) continue;
            smallest = smallest ? std::min(*smallest, rate) : rate;
        }
        if (!smallest) smallest = co_await bitrateWithoutReadyMember(present);
        pipeline_->setBitrate(*smallest);
    }
}

asio::awaitable<void> SessionVideoFeed::adaptVideo() {
    auto self = shared_from_this();
    if (!roster_.isApplied() || roster_.isOver()) co_return;
    double share = pipeline_->motionShare(now_());
    std::optional<int> rate;
    auto members = roster_.members();
    for (const auto& m : members) {
        if (co_await m->connection->isVideoReady()) {
            int wanted = co_await m->connection->videoFrameRate(share);
            rate = rate ? std::min(*rate, wanted) : wanted;
        }
    }
    // Without a ready member both the bitrate and the frame rate stay as they are.
    if (!rate) co_return;
    pipeline_->setBitrate(co_await sharedBitrate());
    pipeline_->setFrameRate(*rate);
}

asio::awaitable<void> SessionVideoFeed::keyframeCheck() {
    auto self = shared_from_this();
    if (!roster_.isApplied()) co_return;
    bool wanted = false;
    auto members = roster_.members();
    for (const auto& m : members) {
        if (!co_await m->connection->isVideoReady()) continue;
        // One member in need is enough, because the encoder is shared and its keyframe reaches the
        // others too.
        if (!m->hasSentKeyframe || co_await m->connection->needsKeyframe()) {
            wanted = true;
            break;
        }
    }
    if (!wanted) co_return;
    askForKeyframe();
    // Runs even when the limit held the request back.
    pipeline_->encodeLastFrame(80ms);
}

}  // namespace velmor::hoststreaming
