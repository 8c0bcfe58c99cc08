/*
 * Runs one coroutine per region for each open code, with the state shared by coroutines, counts
 * and datagrams touched on one strand. registerKeys creates a Window and spawns drive, which
 * resolves the service, attaches a datagram handler and then loops in keepRegistered until the
 * deadline, cancellation or a final answer. Datagrams come the other way: offer queues them from
 * whichever thread delivers them, and drain passes them to the run's keepalive on the strand.
 * unregisterKeys sets the window's cancelled flag, wakes the waits and stays until the last region
 * has finished.
 */
#include "kit/reach/voru_pairing.hpp"

#include <algorithm>
#include <random>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "kit/reach/voru_registrar.hpp"
#include "kit/support/actor_call.hpp"

namespace velmor::reach {

using protocol::ReachEndpoint;

namespace {

// One engine per thread, seeded once, so concurrent callers need no lock.
double uniformRandom() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// 5 s doubling per failed attempt up to 160 s, then 300 s; jittered by 0.8 to 1.2.
std::uint64_t resolveWaitMillis(int failedBefore, double random) {
    // The test for 6 comes before the shift, so a growing failure count cannot overflow it. With 2
    // earlier failures and random 0.25 the wait is 20,000 * 0.9 = 18,000 ms.
    const std::uint64_t base = failedBefore >= 6 ? 300'000 : 5'000ULL << failedBefore;
    const double jitter = 0.8 + 0.4 * std::clamp(random, 0.0, 1.0);
    return static_cast<std::uint64_t>(static_cast<double>(base) * jitter);
}

}  // namespace

// Empty functions in the parts get their defaults here, so the coroutines can call them unchecked.
// The service and hooks have no default and must be set by the caller.
std::shared_ptr<VoruPairing> VoruPairing::make(asio::any_io_executor executor, Parts parts) {
    if (!parts.random) parts.random = uniformRandom;
    if (!parts.makeKey) parts.makeKey = VoruRegistrar::randomKey;
    if (!parts.now) parts.now = &ReachNow::current;
    if (!parts.sleep) parts.sleep = support::sleepContinuous;
    return std::make_shared<VoruPairing>(Private{}, std::move(executor), std::move(parts));
}

std::shared_ptr<VoruPairing> VoruPairing::forAnywhere(asio::any_io_executor executor,
                                                      std::shared_ptr<HostAnywhere> anywhere) {
    if (!anywhere || !anywhere->voruService()) return nullptr;
    Parts parts;
    parts.service = anywhere->voruService();
    parts.regions = anywhere->voruRegions();
    // The hooks share ownership, so the controller lives at least as long as this object.
    parts.hooks = anywhere;
    return make(std::move(executor), std::move(parts));
}

VoruPairing::VoruPairing(Private, asio::any_io_executor executor, Parts parts)
    : strand_(asio::make_strand(std::move(executor))), parts_(std::move(parts)) {}

// ---- registering and unregistering

// Not coroutines themselves: the keys are copied before the caller's reference can go away.
asio::awaitable<void> VoruPairing::registerKeys(const protocol::TypedPairingKeys& keys, std::shared_ptr<UDPFront> front) {
    // The lambda captures nothing on purpose: its closure is a temporary that dies before the body
    // runs on the strand, while parameters are kept in the coroutine's frame.
    return support::onStrand(
        strand_,
        [](std::shared_ptr<VoruPairing> s, protocol::TypedPairingKeys keys,
           std::shared_ptr<UDPFront> front) -> asio::awaitable<void> {
            const Lookup lookup = keys.lookup;
            // The window stays in the map until unregisterKeys, even when its regions have already
            // finished, so a repeated call for the same lookup does not start a second round.
            if (s->windows_.contains(lookup)) co_return;
            if (std::find(s->ended_.begin(), s->ended_.end(), lookup) != s->ended_.end()) co_return;
            // One deadline on the uptime clock is shared by the regions, so retries and renewals
            // cannot extend the code's life.
            const std::uint64_t deadline = s->parts_.now().uptimeMillis + s->parts_.timings.lifetimeMillis;
            auto window = std::make_shared<Window>();
            s->windows_[lookup] = window;
            // Set in full before the first spawn; counted up in the loop, it could reach zero
            // while regions were still to be started.
            window->running = static_cast<int>(s->parts_.regions.size());
            for (const auto& region : s->parts_.regions) {
                auto& cancel = *window->cancels.emplace_back(std::make_unique<asio::cancellation_signal>());
                // The completion handler holds the window, and with it the signal whose slot the
                // coroutine uses. It also runs when drive ends with an exception, so the running
                // count still goes down.
                asio::co_spawn(s->strand_, s->drive(keys, region, front, deadline, window),
                               asio::bind_cancellation_slot(
                                   cancel.slot(), asio::bind_executor(s->strand_, [s, window](std::exception_ptr) {
                                       s->finished(window);
                                   })));
            }
        }(shared_from_this(), keys, std::move(front)));
}

// Called on the strand once per ended region. The last one releases the waiters in unregisterKeys.
void VoruPairing::finished(const std::shared_ptr<Window>& window) {
    if (--window->running > 0) return;
    for (auto& waiter : std::exchange(window->finished, {})) waiter->resolveValue(true);
}

asio::awaitable<void> VoruPairing::unregisterKeys(const protocol::TypedPairingKeys& keys) {
    return support::onStrand(
        strand_, [](std::shared_ptr<VoruPairing> s, Lookup lookup) -> asio::awaitable<void> {
            // Noted before the lookup in the map, so a code unregistered before it was ever
            // registered is refused too.
            s->ended_.push_back(lookup);
            while (s->ended_.size() > endedKept) s->ended_.pop_front();
            const auto found = s->windows_.find(lookup);
            if (found == s->windows_.end()) co_return;
            // This copy keeps the window alive once its map entry is erased.
            auto window = found->second;
            s->windows_.erase(found);
            // The flag is what ends the loops, since drive turns off throwing on cancellation; the
            // signal merely cuts short the sleep in progress.
            window->cancelled = true;
            for (auto& cancel : window->cancels) cancel->emit(asio::cancellation_type::terminal);
            // With no region left, finished would not be called again and the wait below would not
            // end.
            if (window->running <= 0) co_return;
            auto done = std::make_shared<support::OneShot<bool>>();
            window->finished.push_back(done);
            co_await done->value();
        }(shared_from_this(), keys.lookup));
}

asio::awaitable<int> VoruPairing::registeredCount() {
    // Counted on the strand because runs_ belongs to it. A region between registrations has a run
    // but no keepalive, and does not count.
    auto count = [s = shared_from_this()] {
        return static_cast<int>(std::count_if(s->runs_.begin(), s->runs_.end(),
                                              [](const auto& run) { return run.second.keepalive.has_value(); }));
    };
    co_return co_await support::onStrand(strand_, std::move(count));
}

asio::awaitable<int> VoruPairing::routedCount() {
    auto count = [s = shared_from_this()] {
        return static_cast<int>(std::count_if(s->runs_.begin(), s->runs_.end(), [](const auto& run) {
            return run.second.keepalive && run.second.keepalive->routed;
        }));
    };
    co_return co_await support::onStrand(strand_, std::move(count));
}

// ---- one region

asio::awaitable<void> VoruPairing::pause() {
    // All waits here are made of these ticks, 1000 ms by default, so that flags and deadlines are
    // looked at again after each one.
    try {
        co_await parts_.sleep(parts_.timings.tick);
    } catch (const std::exception&) {
        // A sleep that ends early only makes the next step come sooner.
    }
}

asio::awaitable<void> VoruPairing::drive(protocol::TypedPairingKeys keys, VoruServiceRegion region,
                                         std::shared_ptr<UDPFront> front, std::uint64_t deadline,
                                         std::shared_ptr<Window> window) {
    // Cancelled, only the waits between steps end early: a call under way finishes, and the region's
    // listener is detached all the same.
    co_await asio::this_coro::throw_if_cancelled(false);
    // Keeps the object alive across the waits below.
    auto self = shared_from_this();
    const auto addresses = co_await resolve(region, deadline, window);
    // Nothing is attached yet, so there is nothing to detach.
    if (!addresses || window->cancelled) co_return;
    // Run numbers are not reused, so a late datagram for an ended run finds no entry and is
    // dropped.
    const int run = nextRun_++;
    // The handler is stored outside this object; a weak pointer keeps it from prolonging the
    // object's life.
    std::weak_ptr<VoruPairing> weak = self;
    auto handler = [weak, run](std::span<const std::uint8_t> datagram, const ReachEndpoint& from) {
        if (auto s = weak.lock()) s->offer(run, datagram, from);
    };
    auto hooks = parts_.hooks;
    // Attached before registering, so that the answer to the first keepalive already has a route
    // here.
    const auto listener = co_await hooks->attachPairingVoru(front, *addresses, std::move(handler));
    if (!listener) co_return;  // that front door is no longer the open one
    runs_.insert_or_assign(run, Run{front, addresses->a, std::nullopt});
    co_await keepRegistered(std::move(keys), std::move(region), front, run, deadline, window);
    // Erased before the wait for the detach, so datagrams that still arrive meanwhile are ignored.
    runs_.erase(run);
    co_await hooks->detachPairingVoru(*listener, front);
}

asio::awaitable<std::optional<VoruAddresses>> VoruPairing::resolve(VoruServiceRegion region, std::uint64_t deadline,
                                                                   std::shared_ptr<Window> window) {
    auto service = parts_.service;
    for (int failed = 0;; ++failed) {
        // Checked before each call, so no new call starts for a code that has ended.
        if (window->cancelled || parts_.now().uptimeMillis >= deadline) co_return std::nullopt;
        auto addresses = co_await service->resolve(region);
        if (window->cancelled) co_return std::nullopt;
        if (addresses) co_return addresses;
        const std::uint64_t until = parts_.now().uptimeMillis + resolveWaitMillis(failed, parts_.random());
        // The deadline is tested inside the wait as well. With random 0.5 and quick failures,
        // tries start at about 0, 5, 15, 35, 75 and 155 s; the next would be at 315 s, so a 300 s
        // code ends during that wait.
        while (parts_.now().uptimeMillis < until) {
            co_await pause();
            if (window->cancelled || parts_.now().uptimeMillis >= deadline) co_return std::nullopt;
        }
    }
}

// Each step does one of two things: without a keepalive it registers once notBefore has passed,
// and with one it checks for loss or sends what is due. Losing the registration just empties the
// keepalive, which leads the next step back to registering.
asio::awaitable<void> VoruPairing::keepRegistered(protocol::TypedPairingKeys keys, VoruServiceRegion region,
                                                  std::shared_ptr<UDPFront> /*front*/, int run,
                                                  std::uint64_t deadline, std::shared_ptr<Window> window) {
    auto service = parts_.service;
    int failures = 0;
    std::optional<std::uint64_t> notBefore;
    for (;;) {
        auto now = parts_.now();
        if (window->cancelled || now.uptimeMillis >= deadline || !runs_.contains(run)) co_return;
        if (!runs_.at(run).keepalive) {
            if (!notBefore || now.uptimeMillis >= *notBefore) {
                // A fresh key for each attempt, so a new registration does not share its key with
                // a lost one.
                auto key = parts_.makeKey();
                const auto reply = co_await service->registerPairing(region, keys, key);
                // Other work ran on the strand during the call, so the run is checked again, and
                // references into runs_ are taken only after this point.
                if (window->cancelled || !runs_.contains(run)) co_return;
                // Read again because the call may have been slow; the lease and the back-off must
                // count from the answer.
                now = parts_.now();
                if (now.uptimeMillis >= deadline) co_return;  // answered too late: the code's time is up
                auto granted = reply.handle() ? PairingKeepalive::granted(*reply.handle(), std::move(key),
                                                                          reply.serverMillis, now)
                                              : std::nullopt;
                if (const auto failure = reply.failure()) {
                    // These two end the region's work for this code; other failures are retried.
                    // The first failure waits 4 to 6 s, or 48 to 72 s when rate limited.
                    if (*failure == VoruFailure::badResponse || *failure == VoruFailure::badRequest) co_return;
                    ++failures;
                    notBefore = now.uptimeMillis + VoruRegistrar::backoffMillis(failures, *failure, parts_.random());
                } else if (!granted) {
                    co_return;  // a handle of the wrong length: an answer that cannot be used
                } else {
                    auto& entry = runs_.at(run);
                    // The first keepalive leaves at once, not a tick later.
                    if (auto first = granted->tick(now)) entry.front->send(std::move(*first), entry.a);
                    entry.keepalive = std::move(granted);
                    failures = 0;
                    notBefore = now.uptimeMillis;
                }
            }
        } else {
            auto& entry = runs_.at(run);
            auto& keepalive = *entry.keepalive;
            const std::uint64_t t = now.uptimeMillis;
            // Silence is measured from the last answer, or from the first send if none came: first
            // sent at 10,000 ms and never answered, the registration is given up at 65,000 ms.
            const auto heardOrFirst = keepalive.lastHeard ? keepalive.lastHeard : keepalive.firstSent;
            const bool unanswered = keepalive.lastSent && !keepalive.routed && heardOrFirst &&
                                    t >= *heardOrFirst + unansweredLostAfter;
            // An acknowledged registration is given up sooner, after 3 unanswered keepalives, but
            // the latest of them still gets 5 s to be answered.
            const bool stopped = keepalive.routed && keepalive.unacked >= routedLostAfterUnanswered &&
                                 keepalive.lastSent && t >= *keepalive.lastSent + routedLostAfter;
            if (keepalive.hasExpired(now)) {
                // The lease ran out while the code is still open: register again at once.
                entry.keepalive.reset();
                notBefore = t;
                failures = 0;
            } else if (keepalive.dropped || unanswered || stopped) {
                const auto failure = keepalive.dropped ? VoruFailure::overCapacity : VoruFailure::noKeepaliveAnswer;
                entry.keepalive.reset();
                // Back to 1 because this registration had succeeded: either failure then gives a
                // base of 5 s, so 4 to 6 s with jitter.
                failures = 1;
                notBefore = t + VoruRegistrar::backoffMillis(failures, failure, parts_.random());
            } else if (auto datagram = keepalive.tick(now)) {
                entry.front->send(std::move(*datagram), entry.a);
            }
        }
        co_await pause();
    }
}

// ---- datagrams from the service

void VoruPairing::offer(int run, std::span<const std::uint8_t> datagram, const ReachEndpoint& from) {
    // The bytes are copied because the span is only borrowed for this call. A datagram the inbox
    // does not take needs no drain.
    if (inbox_.push(Datagram{run, Bytes(datagram.begin(), datagram.end()), from}) != support::PushResult::enqueued) return;
    // One posted drain serves a whole burst.
    if (drainPosted_.exchange(true)) return;
    asio::post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drain();
    });
}

void VoruPairing::drain() {
    // Cleared before the inbox is emptied: a datagram pushed during the loop then posts another
    // drain. Cleared afterwards, it could leave that datagram waiting.
    drainPosted_.store(false);
    while (auto item = inbox_.tryNext()) received(item->bytes, item->from, item->run);
}

void VoruPairing::received(const Bytes& datagram, const ReachEndpoint& from, int run) {
    const auto found = runs_.find(run);
    // Drops what comes from another endpoint than the run's own, and late answers that arrive
    // while the region is between registrations.
    if (found == runs_.end() || from != found->second.a || !found->second.keepalive) return;
    auto& entry = found->second;
    if (auto answer = entry.keepalive->received(datagram, parts_.now())) entry.front->send(std::move(*answer), entry.a);
}

}  // namespace velmor::reach
