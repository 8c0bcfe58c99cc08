/*
 * Runs one sender's video and sound on a strand and turns the core's poll answers into datagrams
 * and timed wake-ups. Public coroutines hop to the strand through support::onStrand; send, offer
 * and handle then call pump(), which polls until the core is idle, closed or asks to wait. A wait
 * becomes one spawned task that sleeps and pumps again, so queued fragments keep leaving without
 * further calls. Sound has its own core and bypasses the poll loop. stop() closes both cores
 * before it waits for the wake task.
 */
#include "kit/video/video_sender.hpp"

#include "kit/support/actor_call.hpp"

#include <type_traits>

#include <asio/basic_waitable_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::video {

namespace {

// Floor for a pacing sleep: a wait of 0.2 ms becomes 1 ms and 3 ms stays 3 ms, so tiny token
// shortages do not cause a string of near-zero timers.
constexpr Duration minimumWake = std::chrono::milliseconds(1);

asio::awaitable<void> sleepUptime(std::chrono::nanoseconds duration) {
    // The timer lives in the coroutine frame, so it survives the await; destroying the frame
    // cancels the wait.
    asio::basic_waitable_timer<support::UptimeClock> timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::shared_ptr<VideoSender> VideoSender::create(asio::any_io_executor executor,
                                                 const protocol::VideoFlowOffer& offer,
                                                 VideoSenderConfiguration configuration,
                                                 SendDatagram sendDatagram, Clock clock,
                                                 support::Sleep sleep) {
    // The constructor is private, so make_shared cannot reach it. The shared owner is needed for
    // shared_from_this() in stop() and weak_from_this() in scheduleWake().
    return std::shared_ptr<VideoSender>(new VideoSender(std::move(executor), offer, std::move(configuration),
                                                        std::move(sendDatagram), std::move(clock),
                                                        std::move(sleep)));
}

// Members initialise in declaration order, so core_ tests and calls the `clock` parameter before
// clock_ moves from it. Declaring clock_ ahead of core_ would break that.
VideoSender::VideoSender(asio::any_io_executor executor, const protocol::VideoFlowOffer& offer,
                         VideoSenderConfiguration configuration, SendDatagram sendDatagram, Clock clock,
                         support::Sleep sleep)
    : strand_(asio::make_strand(executor)),
      core_(offer.key, offer.flowID, std::move(configuration),
            clock ? clock() : Instant(support::UptimeClock::now())),
      sound_(offer.key, offer.flowID),
      sendDatagram_(std::move(sendDatagram)),
      clock_(clock ? std::move(clock) : Clock([] { return support::UptimeClock::now(); })),
      sleep_(sleep ? std::move(sleep) : support::Sleep(sleepUptime)) {}

asio::awaitable<std::int64_t> VideoSender::targetBitrate() {
    // The lambda holds a bare `this`, so the caller must keep the sender alive until the await
    // completes.
    co_return co_await support::onStrand(strand_, [this] { return core_.targetBitrate(); });
}

asio::awaitable<std::int64_t> VideoSender::encoderBitrate() {
    co_return co_await support::onStrand(strand_, [this] { return core_.encoderBitrate(); });
}

asio::awaitable<bool> VideoSender::needsKeyframe() {
    co_return co_await support::onStrand(strand_, [this] { return core_.needsKeyframe(); });
}

asio::awaitable<VideoSenderStats> VideoSender::stats() {
    co_return co_await support::onStrand(strand_, [this] { return core_.stats(); });
}

asio::awaitable<void> VideoSender::setPicture(int width, int height, int maximumFramesPerSecond) {
    co_await support::onStrand(strand_, [=, this] {
        // The clock is read on the strand, so the core gets the time at which the change is
        // applied, however long the hop took.
        core_.setPicture(width, height, maximumFramesPerSecond, clock_());
        return 0;
    });
}

asio::awaitable<int> VideoSender::framesPerSecond(std::optional<double> motion) {
    co_return co_await support::onStrand(strand_,
                                         [=, this] { return core_.framesPerSecond(motion, clock_()); });
}

asio::awaitable<bool> VideoSender::isClosed() {
    co_return co_await support::onStrand(strand_, [this] { return core_.isClosed(); });
}

asio::awaitable<bool> VideoSender::send(EncodedFrame frame) {
    // An asio awaitable starts suspended: the frame is moved into the coroutine here, but its body
    // first runs when onStrand awaits it.
    co_return co_await support::onStrand(strand_, sendOnStrand(std::move(frame)));
}

asio::awaitable<bool> VideoSender::sendOnStrand(EncodedFrame frame) {
    const bool admitted = core_.enqueue(frame, clock_());
    // Runs for a refused frame too, since poll() also advances the rate controller and evicts old
    // fragments.
    pump();
    co_return admitted;
}

asio::awaitable<FrameAnswer> VideoSender::offer(std::optional<EncodedFrame> frame) {
    co_return co_await support::onStrand(strand_, offerOnStrand(std::move(frame)));
}

asio::awaitable<FrameAnswer> VideoSender::offerOnStrand(std::optional<EncodedFrame> frame) {
    FrameAnswer answer;
    answer.isVideoReady = !core_.isClosed();
    if (frame && answer.isVideoReady) {
        // Records that a frame reached the core, not that it was accepted: a refused or uncuttable
        // frame also answers true here.
        answer.isSent = true;
        try {
            answer.isAdmitted = core_.enqueue(*frame, clock_());
        } catch (const VideoPacketizationError&) {
        }
        pump();
    }
    // Read after pump(), because admitting a keyframe clears the request and sending fragments can
    // finish a frame in the policy.
    answer.needsKeyframe = core_.needsKeyframe();
    answer.encoderBitrate = core_.encoderBitrate();
    co_return answer;
}

asio::awaitable<void> VideoSender::handle(protocol::Message message) {
    co_await support::onStrand(strand_, handleOnStrand(std::move(message)));
}

asio::awaitable<void> VideoSender::handleOnStrand(protocol::Message message) {
    if (const auto* report = message.as<protocol::StatsReport>()) {
        core_.handle(*report, clock_());
    } else if (const auto* nack = message.as<protocol::VideoNack>()) {
        core_.handle(*nack, clock_());
    } else if (message.type() == protocol::MessageType::requestKeyframe) {
        core_.keyframeWasRequested(clock_());
    } else {
        // Other messages leave the core unchanged, so there is nothing to pump.
        co_return;
    }
    // A NACK may have queued repairs and a report may have raised the pace, so whatever fits the
    // tokens leaves now.
    pump();
}

asio::awaitable<bool> VideoSender::sendSound(EncodedSound sound) {
    co_return co_await support::onStrand(strand_, sendSoundOnStrand(std::move(sound)));
}

asio::awaitable<bool> VideoSender::sendSoundOnStrand(EncodedSound sound) {
    // Sound ends with the video core, also when a sealing failure in poll() closed it.
    if (core_.isClosed()) co_return false;
    auto datagram = sound_.seal(sound.payload, sound.captureTimestampMicros, sound.followsPause);
    if (!datagram) co_return false;
    if (sendDatagram_) sendDatagram_(*datagram);
    co_return true;
}

asio::awaitable<void> VideoSender::setSendsSound(bool sendsSound) {
    co_await support::onStrand(strand_, [=, this] {
        // The reservation only lowers encoderBitrate(); the pacer still follows the full target.
        core_.setSoundBitrate(sendsSound ? SoundSenderCore::reservedBitrate : 0);
        return 0;
    });
}

asio::awaitable<SoundSenderStats> VideoSender::soundStats() {
    co_return co_await support::onStrand(strand_, [this] { return sound_.stats(); });
}

asio::awaitable<void> VideoSender::stop() {
    // `self` is a coroutine parameter, which keeps the sender and its strand alive until the last
    // await is over.
    co_await support::onStrand(strand_, [](std::shared_ptr<VideoSender> self) -> asio::awaitable<void> {
        self->core_.close();
        self->sound_.close();
        if (self->wakePending_) {
            self->wakePending_ = false;
            // A wake that has already left its sleep sees the new generation and returns without
            // pumping; cancel() is for one still asleep.
            ++self->wakeGeneration_;
            self->wakes_.cancel();
        }
        co_await self->wakes_.ended();
    }(shared_from_this()));
}

void VideoSender::pump() {
    for (;;) {
        auto next = core_.poll(clock_());
        switch (next.kind) {
            case VideoSenderPoll::Kind::closed:
            case VideoSenderPoll::Kind::idle:
                // No wake is needed here: the next frame or feedback message pumps again.
                return;
            case VideoSenderPoll::Kind::wait:
                scheduleWake(std::max(next.wait, minimumWake));
                return;
            case VideoSenderPoll::Kind::datagram:
                if (sendDatagram_) sendDatagram_(next.datagram);
                break;
        }
    }
}

void VideoSender::scheduleWake(Duration after) {
    // A pending wake is kept even if the new wait differs. When it fires, pump() polls afresh and
    // schedules another if tokens are still short.
    if (wakePending_) return;
    wakePending_ = true;
    const std::uint64_t generation = ++wakeGeneration_;
    // Arguments, not captures: the coroutine outlives this call and the lambda object.
    auto task = [](std::weak_ptr<VideoSender> weak, std::uint64_t ofGeneration, Duration wait,
                   support::Sleep sleep) -> asio::awaitable<void> {
        co_await sleep(wait);
        // Locked only after the sleep, so a sleeping wake does not keep the sender alive.
        auto self = weak.lock();
        if (!self || self->wakeGeneration_ != ofGeneration || !self->wakePending_) co_return;
        // Must be cleared before pump(), whose own scheduleWake() would otherwise return early and
        // end the chain of wakes.
        self->wakePending_ = false;
        self->pump();
    };
    wakes_.spawn(strand_, task(weak_from_this(), generation, after, sleep_));
}

}  // namespace velmor::video
