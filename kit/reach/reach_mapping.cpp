/*
 * Keeps one port mapped at the router while something needs it, and offers the mapped endpoint to
 * knock replies for as long. The public coroutines first hop onto one strand, so the state needs
 * no lock, but each wait for the router lets other work in, which is why isOff_ is checked again
 * afterwards. A need stamps lastNeed_, gets a grant through request and starts a single renewal
 * loop. The loop sleeps, then either asks again or, with no session live and the need grown old,
 * drops the mapping. Turning off is final: nothing sets isOff_ back.
 */
#include "kit/reach/reach_mapping.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "kit/support/actor_call.hpp"

namespace velmor::reach {

std::shared_ptr<ReachMapping> ReachMapping::make(asio::any_io_executor executor, std::shared_ptr<PortMapping> mapper,
                                                 std::uint16_t port, std::shared_ptr<ReachReplyState> reply,
                                                 Timing timing) {
    return std::make_shared<ReachMapping>(Private{}, std::move(executor), std::move(mapper), port, std::move(reply),
                                          std::move(timing));
}

ReachMapping::ReachMapping(Private, asio::any_io_executor executor, std::shared_ptr<PortMapping> mapper,
                           std::uint16_t port, std::shared_ptr<ReachReplyState> reply, Timing timing)
    : strand_(asio::make_strand(std::move(executor))),
      mapper_(std::move(mapper)),
      port_(port),
      reply_(std::move(reply)),
      timing_(std::move(timing)),
      lastNeed_(timing_.now()) {}

asio::awaitable<void> ReachMapping::demand() {
    co_await support::onStrand(strand_, [](std::shared_ptr<ReachMapping> s) -> asio::awaitable<void> {
        if (s->isOff_) co_return;
        s->lastNeed_ = s->timing_.now();
        if (!s->mapped_) co_await s->request();
        // turnOff may have run while the request waited; a loop started after it would be one that
        // turnOff never waits for.
        if (!s->isOff_) s->startRenewing();
    }(shared_from_this()));
}

asio::awaitable<void> ReachMapping::sessionStarted() {
    co_await support::onStrand(strand_, [](std::shared_ptr<ReachMapping> s) -> asio::awaitable<void> {
        // Counted even when off, so that the matching sessionEnded does not take away another
        // session's count.
        ++s->sessions_;
        s->lastNeed_ = s->timing_.now();
        if (s->isOff_) co_return;
        // Nothing else may ask for the mapping while this session lives (a typed-pairing peer, or a device
        // whose first knock had an IPv6 endpoint): ask now, without holding up the session.
        if (!s->mapped_) {
            s->requests_.spawn(s->strand_, [](std::shared_ptr<ReachMapping> m) -> asio::awaitable<void> {
                // Checked again because this task runs later, when turnOff or a demand may already
                // have changed the state.
                if (m->isOff_ || m->mapped_) co_return;
                co_await m->request();
            }(s));
        }
        s->startRenewing();
    }(shared_from_this()));
}

asio::awaitable<void> ReachMapping::sessionEnded() {
    auto end = [s = shared_from_this()] {
        if (s->sessions_ > 0) --s->sessions_;
        s->lastNeed_ = s->timing_.now();
    };
    co_await support::onStrand(strand_, std::move(end));
}

asio::awaitable<void> ReachMapping::routerAnswered(bool accepted) {
    // The streak and the refusal count stay as they are, but a refusal noted here can still
    // shorten the next wait that nextWait gives.
    auto note = [s = shared_from_this(), accepted] { s->lastRequestRefused_ = !accepted; };
    co_await support::onStrand(strand_, std::move(note));
}

asio::awaitable<void> ReachMapping::turnOff() {
    co_await support::onStrand(strand_, [](std::shared_ptr<ReachMapping> s) -> asio::awaitable<void> {
        // Set before the first wait, so a request that resumes during the waits below gives its
        // grant back instead of publishing it.
        s->isOff_ = true;
        // With renewing_ emptied, the loop no longer finds itself current and leaves once its
        // sleep or request returns.
        auto loop = std::exchange(s->renewing_, nullptr);
        if (loop) loop->cancel.emit(asio::cancellation_type::terminal);
        co_await s->drop();
        if (loop) co_await loop->ended.value();
        // A request a session started is let finish: the router answers it, and a grant is given back.
        co_await s->requests_.ended();
    }(shared_from_this()));
}

asio::awaitable<ReachMapping::State> ReachMapping::state() {
    auto read = [s = shared_from_this()] {
        State state;
        if (s->mapped_) state.mapped = s->mapped_->endpoint;
        state.refusals = s->refusals_;
        state.lastRequestRefused = s->lastRequestRefused_;
        state.liveSessions = s->sessions_;
        return state;
    };
    co_return co_await support::onStrand(strand_, std::move(read));
}

asio::awaitable<void> ReachMapping::request() {
    auto answer = co_await mapper_->map(port_, ttlSeconds);
    if (isOff_) {
        // Turned off meanwhile: the grant is given back and never published.
        if (answer) co_await mapper_->release(answer->lease);
        co_return;
    }
    if (answer) {
        lastRequestRefused_ = false;
        refusalStreak_ = 0;
    } else {
        ++refusals_;
        lastRequestRefused_ = true;
        ++refusalStreak_;
    }
    // A refused renewal withdraws what was held; the mapper has already given that lease up.
    mapped_ = answer;
    publish(answer ? std::optional(answer->endpoint) : std::nullopt);
}

// With the default times, refusals one to three in a row are each followed by a 5 s wait and the
// fourth by 60 s, until a grant resets the streak. The minimum keeps a retry from being slower
// than a normal renewal.
std::chrono::nanoseconds ReachMapping::nextWait() const {
    if (lastRequestRefused_ && refusalStreak_ <= 3) return std::min(timing_.renewEvery, timing_.retryEvery);
    return timing_.renewEvery;
}

void ReachMapping::startRenewing() {
    // A running loop keeps the wait it is in; a new need only moves lastNeed_, which the loop
    // reads when it wakes.
    if (renewing_) return;
    auto loop = std::make_shared<RenewLoop>();
    renewing_ = loop;
    // The completion handler holds the loop too, so the signal outlives the coroutine bound to its
    // slot. It resolves ended even when the coroutine threw, so turnOff is still woken.
    asio::co_spawn(strand_, [](std::shared_ptr<ReachMapping> s, std::shared_ptr<RenewLoop> loop,
                               std::chrono::nanoseconds wait) -> asio::awaitable<void> {
        co_await s->renewLoop(std::move(loop), wait);
    }(shared_from_this(), loop, nextWait()),
                   asio::bind_cancellation_slot(loop->cancel.slot(),
                                                [loop](std::exception_ptr) { loop->ended.resolveValue(true); }));
}

asio::awaitable<void> ReachMapping::renewLoop(std::shared_ptr<RenewLoop> loop, std::chrono::nanoseconds wait) {
    // Cancelled, only the wait ends early; a request under way still finishes (and gives back its grant).
    co_await asio::this_coro::throw_if_cancelled(false);
    auto self = shared_from_this();
    const auto current = [&] { return renewing_ == loop && !isOff_; };
    while (current()) {
        try {
            co_await timing_.sleep(wait);
        } catch (const std::exception&) {
            // A cancelled sleep is no error; the checks below decide.
        }
        if (!current()) co_return;
        // Example with the default times: a need at 0 s that is granted wakes the loop at about 60
        // s and, with no session and no newer need, the mapping is released. After a refusal the
        // loop wakes at 5 s, finds the need recent and asks again.
        if (sessions_ == 0 && timing_.now() - lastNeed_ >= timing_.releaseAfter) {
            // Cleared before the release is awaited, so a demand arriving meanwhile can start a
            // loop of its own.
            renewing_.reset();
            co_await drop();
            co_return;
        }
        co_await request();
        wait = nextWait();
    }
}

asio::awaitable<void> ReachMapping::drop() {
    // Taken out and withdrawn from the replies before the wait, so no reply offers an endpoint
    // being released and a second drop finds no lease to release twice.
    auto held = std::exchange(mapped_, std::nullopt);
    publish(std::nullopt);
    if (held) co_await mapper_->release(held->lease);
}

void ReachMapping::publish(std::optional<protocol::ReachEndpoint> endpoint) {
    if (!reply_) return;
    reply_->update([&](ReachReplyState::Fields& fields) { fields.mapping = endpoint; });
}

}  // namespace velmor::reach
