/*
 * Runs the receiver core on a strand, so that datagrams, ticks and queries never touch it at the
 * same time. Public calls hop onto the strand, and what the core produces goes into three buffered
 * streams. Frames and sound are read by the consumer, while a separate coroutine drains the
 * control messages into the send function. Stopping is final: it finishes the streams and wakes
 * both the ticker and a waiting run(), and a stopped flow cannot be started again.
 */
#include "kit/video/video_receiver_flow.hpp"

#include "kit/support/actor_call.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::video {

VideoReceiverFlow::Clock VideoReceiverFlow::defaultClock() {
    return [] { return support::UptimeClock::now(); };
}

std::shared_ptr<VideoReceiverFlow> VideoReceiverFlow::create(asio::any_io_executor executor,
                                                             const protocol::VideoFlowOffer& offer,
                                                             VideoReceiverConfiguration configuration,
                                                             std::int64_t maxBufferedFrames,
                                                             bool acceptsSound, SendControl sendControl,
                                                             Clock clock) {
    // Shared ownership is required, because the strand calls take shared_from_this to keep the
    // flow alive until they finish.
    return std::make_shared<VideoReceiverFlow>(std::move(executor), offer, configuration, maxBufferedFrames,
                                               acceptsSound, std::move(sendControl), std::move(clock));
}

// The core's start time comes from clock_, so clock_ must stay declared before core_. The frame
// buffer holds at least one frame: a limit of 0 or -5 becomes 1, where a bare cast of -5 would
// give a huge size.
VideoReceiverFlow::VideoReceiverFlow(asio::any_io_executor executor, const protocol::VideoFlowOffer& offer,
                                     VideoReceiverConfiguration configuration, std::int64_t maxBufferedFrames,
                                     bool acceptsSound, SendControl sendControl, Clock clock)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      clock_(std::move(clock)),
      core_(offer.key, offer.flowID, configuration, acceptsSound, clock_()),
      frames_(
          support::Buffering::oldest(static_cast<std::size_t>(std::max<std::int64_t>(1, maxBufferedFrames)))),
      sound_(support::Buffering::newest(soundCapacity)),
      control_(support::Buffering::newest(controlCapacity)),
      sendControl_(std::move(sendControl)) {}

VideoReceiverFlow::~VideoReceiverFlow() {
    if (ticker_) {
        // The timer may be touched only on the strand, and this destructor can run elsewhere. The
        // posted handler therefore holds the ticker itself, which outlives the flow.
        asio::post(strand_, [ticker = ticker_] { ticker->timer.cancel(); });
    }
    frames_.finish();
    sound_.finish();
    control_.finish();
}

asio::awaitable<bool> VideoReceiverFlow::didOverflow() {
    return support::onStrand(strand_, [this, self = shared_from_this()] { return didOverflow_; });
}

asio::awaitable<VideoReceiverStats> VideoReceiverFlow::stats() {
    return support::onStrand(strand_, [this, self = shared_from_this()] { return core_.stats(); });
}

asio::awaitable<DeliveryStats> VideoReceiverFlow::deliveryStats() {
    return support::onStrand(strand_, [this, self = shared_from_this()] { return core_.deliveryStats(); });
}

asio::awaitable<void> VideoReceiverFlow::start() {
    return support::onStrand(strand_, [this, self = shared_from_this()] { startNow(); });
}

asio::awaitable<void> VideoReceiverFlow::receive(std::vector<std::uint8_t> datagram) {
    // The handler owns the datagram, so the bytes stay valid until the strand gets to it. After a
    // stop they are ignored.
    return support::onStrand(strand_, [this, self = shared_from_this(), datagram = std::move(datagram)] {
        if (!isStopped_) {
            emit(core_.receive(datagram, clock_()));
        }
    });
}

asio::awaitable<void> VideoReceiverFlow::setRoundTrip(Duration roundTrip) {
    return support::onStrand(strand_,
                             [this, self = shared_from_this(), roundTrip] { core_.setRoundTrip(roundTrip); });
}

asio::awaitable<void> VideoReceiverFlow::stop() {
    // The flow is passed as a parameter, not captured, because parameters live in the coroutine's
    // frame while captures would vanish with the temporary lambda.
    co_await support::onStrand(strand_, [](std::shared_ptr<VideoReceiverFlow> self) -> asio::awaitable<void> {
        self->stopNow();
        co_await self->tickerEnded();
    }(shared_from_this()));
}

// Must run on the strand, so that the loop cannot end between the check and the registration of
// the waiter. It is kept apart from stopNow, which may run inside a tick and could not wait there
// for its own loop.
asio::awaitable<void> VideoReceiverFlow::tickerEnded() {
    if (!ticker_ || ticker_->ended) {
        co_return;
    }
    auto ended = std::make_shared<support::OneShot<bool>>();
    ticker_->endWaiters.push_back(ended);
    co_await ended->value();
}

asio::awaitable<void> VideoReceiverFlow::run(support::EventStream<std::vector<std::uint8_t>> datagrams) {
    auto task = [self = shared_from_this(), datagrams]() mutable -> asio::awaitable<void> {
        self->startNow();
        while (!self->isStopped_) {
            // The slot lets stopNow end this wait even if no datagram ever comes. A slot holds one
            // handler, so only one run() may be waiting at a time. Through as_tuple the
            // cancellation arrives as an error value, and the stop below still runs.
            auto next = datagrams.asyncNext(asio::bind_cancellation_slot(
                self->runCancel_.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
            auto [error, datagram] = co_await std::move(next);
            if (error || !datagram || self->isStopped_) {
                break;
            }
            self->emit(self->core_.receive(*datagram, self->clock_()));
        }
        self->stopNow();
        co_await self->tickerEnded();
    };
    auto onStrand = asio::co_spawn(strand_, std::move(task), asio::use_awaitable);
    co_await std::move(onStrand);
}

void VideoReceiverFlow::startNow() {
    // A second start, or one after a stop, does nothing, so there is one pump and one ticker per
    // flow.
    if (isStopped_ || ticker_ || controlTaken_) {
        return;
    }
    controlTaken_ = true;
    // The pump gets the stream and the send function but not the flow, so it can send what is
    // still queued after the flow is gone.
    asio::co_spawn(executor_, pump(control_, sendControl_), asio::detached);
    // Queued before the ticker exists, so no tick can put a message ahead of it.
    control_.push(protocol::Message(protocol::VideoFlowReady{core_.flowID()}));
    ticker_ = std::make_shared<Ticker>(strand_);
    // Runs however the loop ends. The flag is set before the waiters are woken, so a later
    // tickerEnded returns at once.
    asio::co_spawn(strand_, tickLoop(weak_from_this(), ticker_), [ticker = ticker_](std::exception_ptr) {
        ticker->ended = true;
        for (auto& waiter : std::exchange(ticker->endWaiters, {})) {
            waiter->resolveValue(true);
        }
    });
}

// Holds the flow only while a tick runs, so a sleeping ticker does not keep it alive. A tick that
// takes 2 ms puts the next one about 7 ms after it began.
asio::awaitable<void> VideoReceiverFlow::tickLoop(std::weak_ptr<VideoReceiverFlow> weak,
                                                  std::shared_ptr<Ticker> ticker) {
    for (;;) {
        // Each period starts after the previous tick's work.
        ticker->timer.expires_after(tickInterval);
        auto [error] = co_await ticker->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) {
            co_return;
        }
        auto self = weak.lock();
        // Needed besides the cancelled timer: when a tick itself stops the flow by overflow, no
        // wait is pending to cancel, so the loop sleeps one more period and ends here.
        if (!self || self->isStopped_) {
            co_return;
        }
        self->emit(self->core_.tick(self->clock_()));
    }
}

asio::awaitable<void> VideoReceiverFlow::pump(support::EventStream<protocol::Message> messages,
                                              SendControl send) {
    // Awaits one send before taking the next message, which keeps them in order. The loop ends
    // once the stream is finished and drained.
    while (auto message = co_await messages.next()) {
        // A failed send is the send function's business; the messages after it still go out.
        try {
            auto sending = send(std::move(*message));
            co_await std::move(sending);
        } catch (const std::exception&) {
        }
    }
}

// Frames go last because an overflow stops the flow and finishes all the streams; by then this
// output's messages and sound are already queued. With a limit of 3 and three frames unread, a
// fourth is refused, and the frames after it are abandoned too.
void VideoReceiverFlow::emit(VideoReceiverOutput output) {
    for (auto& message : output.messages) {
        control_.push(std::move(message));
    }
    for (auto& packet : output.sound) {
        sound_.push(std::move(packet));
    }
    for (auto& frame : output.frames) {
        if (frames_.push(std::move(frame)) == support::PushResult::dropped) {
            didOverflow_ = true;
            stopNow();
            return;
        }
    }
}

void VideoReceiverFlow::stopNow() {
    if (isStopped_) {
        return;
    }
    // Set before anything is woken, so that code resumed by the cancellations already sees the
    // flow as stopped.
    isStopped_ = true;
    if (ticker_) {
        ticker_->timer.cancel();
    }
    runCancel_.emit(asio::cancellation_type::terminal);
    frames_.finish();
    sound_.finish();
    control_.finish();
}

}  // namespace velmor::video
