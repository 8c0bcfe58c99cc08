// The streaming session's video feed: telling members what is shown, the shared bitrate, keyframes and the
// frames to every member.
#include "apps/host/streaming/stream_session.hpp"

#include <algorithm>
#include <system_error>

#include <asio/use_awaitable.hpp>

#include "apps/host/streaming/stream_session_internal.hpp"
#include "kit/support/error.hpp"
#include "kit/support/whole_micros.hpp"

namespace velmor::hoststreaming {

using namespace std::chrono_literals;

// Grants a request when none was granted before or when a full interval has passed, and moves the
// mark only when it grants. The check that nowMicros has not fallen below the mark keeps the
// unsigned subtraction from wrapping to a huge span. With an interval of one second and a grant at
// 5,000,000, an ask at 5,400,000 is refused and one at 6,000,000 passes.
bool SharedKeyframeLimit::ask(std::uint64_t nowMicros) {
    if (!askedAtMicros ||
        (nowMicros >= *askedAtMicros && nowMicros - *askedAtMicros >= support::wholeMicros(interval))) {
        askedAtMicros = nowMicros;
        return true;
    }
    return false;
}

// Telling members and feeding them video

asio::awaitable<void> StreamSession::sendConfigured(std::vector<std::shared_ptr<SessionMember>> to) {
    auto self = shared_from_this();
    if (!state_.lastTarget) co_return;
    // Copied, because state_.lastTarget may be replaced while the waits below are suspended.
    auto target = *state_.lastTarget;
    bool shares = platform_.sharesClipboard();
    for (const auto& m : to) {
        auto caps = co_await m->connection->capabilities();
        protocol::DisplayConfigured configured;
        configured.widthPixels = clamp16(target.width);
        configured.heightPixels = clamp16(target.height);
        configured.scale = target.scale;
        configured.maxFPS = clamp16(target.framesPerSecond);
        // A member whose capabilities are not known gets a status built from an empty codec set.
        configured.status = target.status.forPeer(caps ? caps->codecs : protocol::VideoCodecSet(), shares);
        co_await bestEffort(m->connection->send(protocol::Message(configured)));
    }
}

asio::awaitable<std::int64_t> StreamSession::sharedBitrate() {
    auto self = shared_from_this();
    // The list as it is now: it may be empty by the time the waits below are over.
    auto members = state_.members;
    if (members.empty()) co_return 0;
    // One encoder feeds the whole session, so the slowest ready member sets the rate: 8 and 3
    // Mbit/s give 3.
    std::optional<std::int64_t> smallest;
    for (const auto& m : members) {
        if (co_await m->connection->isVideoReady()) {
            auto rate = co_await m->connection->encoderBitrate();
            smallest = smallest ? std::min(*smallest, rate) : rate;
        }
    }
    if (smallest) co_return *smallest;
    // Nobody is ready for video: a held place gives 0, otherwise the first member's rate stands
    // in.
    if (state_.heldPlace) co_return 0;
    co_return co_await members.front()->connection->encoderBitrate();
}

void StreamSession::askForKeyframe() {
    // Members that need a keyframe at about the same time share one request, since the limit
    // refuses the later asks.
    if (state_.keyframeLimit.ask(platform_.now())) {
        platform_.pipeline->requestKeyframe();
    }
}

asio::awaitable<void> StreamSession::forwardFrames() {
    auto self = shared_from_this();
    auto frames = platform_.pipeline->frames();
    while (true) {
        std::optional<video::EncodedFrame> frame;
        try {
            frame = co_await frames.asyncNext(asio::use_awaitable);
        } catch (const support::Error&) {
            co_return;
        } catch (const std::system_error&) {
            co_return;
        }
        if (!frame) co_return;
        // A snapshot, since members can join or leave during the waits in the loop and would
        // invalidate its iterators.
        auto members = state_.members;
        for (const auto& m : members) {
            if (!co_await m->connection->isVideoReady()) {
                // Forgetting the keyframe makes a member that becomes ready again start from a new
                // one.
                m->hasSentKeyframe = false;
                continue;
            }
            // A delta frame cannot be decoded without the keyframe before it, so it is held back
            // and a keyframe requested.
            if (!m->hasSentKeyframe && !frame->isKeyframe) {
                askForKeyframe();
                continue;
            }
            if (frame->isKeyframe) {
                m->hasSentKeyframe = true;
                state_.keyframeLimit.wentOut(platform_.now());
            }
            co_await bestEffort(m->connection->sendFrame(*frame));
            if (co_await m->connection->needsKeyframe()) {
                askForKeyframe();
            }
        }
        platform_.pipeline->setBitrate(co_await sharedBitrate());
    }
}

asio::awaitable<void> StreamSession::adaptVideo() {
    auto self = shared_from_this();
    if (!state_.applied || isOver()) co_return;
    double share = platform_.pipeline->motionShare(platform_.now());
    std::optional<int> rate;
    auto members = state_.members;
    for (const auto& m : members) {
        if (co_await m->connection->isVideoReady()) {
            int wanted = co_await m->connection->videoFrameRate(share);
            rate = rate ? std::min(*rate, wanted) : wanted;
        }
    }
    // With no member ready the pipeline keeps its present bitrate and frame rate.
    if (!rate) co_return;
    platform_.pipeline->setBitrate(co_await sharedBitrate());
    platform_.pipeline->setFrameRate(*rate);
}

asio::awaitable<void> StreamSession::keyframeCheck() {
    auto self = shared_from_this();
    if (!state_.applied) co_return;
    bool wanted = false;
    auto members = state_.members;
    for (const auto& m : members) {
        if (!co_await m->connection->isVideoReady()) continue;
        if (!m->hasSentKeyframe || co_await m->connection->needsKeyframe()) {
            wanted = true;
            break;
        }
    }
    if (!wanted) co_return;
    askForKeyframe();
    // A still screen brings no new frame to carry the keyframe, so the last one is encoded again.
    platform_.pipeline->encodeLastFrame(80ms);
}

}  // namespace velmor::hoststreaming
