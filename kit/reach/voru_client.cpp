/*
 * Runs one registrar per region on a single strand and carries out the actions it returns. A step,
 * wake or network change leads to refresh(), whose task resolves the addresses, has the public
 * endpoint reflected and reports to refreshed(), which steps again. The registrar's actions go
 * through perform(), which sends datagrams or starts a registration that ends in finished(). Both
 * starting and stopping raise generation_, and each task carries the number it began with, so a
 * result from an earlier run is dropped. The public operations hop onto the strand; offer()
 * instead uses a bounded queue and atomics.
 */
#include "kit/reach/voru_client.hpp"

#include <algorithm>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/protocol/move_message.hpp"
#include "kit/protocol/voru_keepalive.hpp"

namespace velmor::reach {

namespace {

using protocol::ReachEndpoint;
using protocol::VoruKeepalive;

bool isServiceAnswer(std::span<const std::uint8_t> datagram) {
    const auto starts = [&](std::string_view magic) {
        return std::equal(magic.begin(), magic.end(), datagram.begin());
    };
    // The length is compared first because starts() reads as many bytes as the magic has without
    // checking the datagram's end.
    return (datagram.size() == VoruKeepalive::length && starts(VoruKeepalive::challengeMagic)) ||
           (datagram.size() == VoruKeepalive::ackLength && starts(VoruKeepalive::ackMagic));
}

asio::awaitable<bool> cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    // Any cancellation type counts, whether terminal, partial or total.
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::string_view name(VoruStatus::State state) noexcept {
    switch (state) {
        case VoruStatus::State::unknown:
            return "unknown";
        case VoruStatus::State::checking:
            return "checking";
        case VoruStatus::State::reachable:
            return "reachable";
        case VoruStatus::State::unreachable:
            return "unreachable";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler that
    // checks enum switches can point out a state added later.
    return "unknown";
}

std::shared_ptr<VoruClient> VoruClient::make(asio::any_io_executor executor,
                                             std::shared_ptr<VoruService> service,
                                             std::vector<VoruServiceRegion> regions, Hooks hooks) {
    // The constructor is private, so std::make_shared could not call it. The client must be owned
    // by a shared_ptr because the public operations use shared_from_this().
    return std::shared_ptr<VoruClient>(
        new VoruClient(std::move(executor), std::move(service), std::move(regions), std::move(hooks)));
}

VoruClient::VoruClient(asio::any_io_executor executor, std::shared_ptr<VoruService> service,
                       std::vector<VoruServiceRegion> regions, Hooks hooks)
    : strand_(asio::make_strand(std::move(executor))),
      service_(std::move(service)),
      given_(std::move(regions)),
      hooks_(std::move(hooks)),
      inbox_(support::Buffering::oldest(handOffLimit)) {
    if (!hooks_.random) {
        // The engine sits behind a shared_ptr because std::function needs a copyable callable and
        // copies must advance the same sequence; it also lets the non-mutable lambda change the
        // engine.
        auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
        hooks_.random = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
    }
    resetRegions();
}

VoruClient::~VoruClient() { inbox_.finish(); }

double VoruClient::random() {
    return hooks_.random();
}

template <class Body>
auto VoruClient::onStrand(Body body) -> decltype(body()) {
    // Nothing starts until the caller awaits the result. co_spawn keeps the body alive until its
    // coroutine ends, so the self and arguments a lambda captures stay valid across suspensions.
    return asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

template <class Work>
void VoruClient::track(Work work) {
    // The strand and the work are passed as parameters, which are copied into the coroutine frame.
    // Captures would live in the temporary lambda, which is gone before the coroutine first
    // resumes.
    work_.spawn(strand_, [](asio::strand<asio::any_io_executor> strand, Work work) -> asio::awaitable<void> {
        // Begun from the strand's queue, never inside the caller: the caller finishes its own step first.
        co_await asio::post(strand, asio::use_awaitable);
        co_await work();
    }(strand_, std::move(work)));
}

// Forgets addresses, mappings, back-off and registrations by building each region anew from the
// list given at construction.
void VoruClient::resetRegions() {
    regions_.clear();
    for (const auto& region : given_) {
        // The values are positional and follow Region's field order, so a new field needs its
        // place here too. A resolveDueAt of 0 makes the first step resolve the region at once. The
        // registrar's random source points back at this client, so it must not be used after the
        // client is gone.
        Region fresh{region, VoruRegistrar([this] { return random(); }, hooks_.makeKey),
                     {},     false,
                     false,  0,
                     0,      {},
                     false,  0,
                     0,      false};
        regions_.push_back(std::move(fresh));
    }
}

// --- hand-off from the front door ---

void VoruClient::offer(std::span<const std::uint8_t> datagram, const ReachEndpoint& from) {
    // Filtering by shape here, on the caller's thread, keeps other datagrams from being copied or
    // taking one of the queue's places.
    if (!isServiceAnswer(datagram)) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The bytes are copied because the drain runs later, when the caller's span may no longer be
    // valid. A full queue refuses the new datagram, which is counted like one of the wrong shape.
    if (inbox_.push(Datagram{Bytes(datagram.begin(), datagram.end()), from}) !=
        support::PushResult::enqueued) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A burst shares one posted drain: whoever finds the flag already set relies on the drain that
    // is still to run.
    if (drainPosted_.exchange(true)) return;
    // The weak pointer keeps a queued drain from prolonging the client's life.
    asio::post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drain();
    });
}

void VoruClient::drain() {
    // The flag is cleared before the queue is emptied. Cleared afterwards, it could strand a
    // datagram pushed between the last tryNext() and the store, since its offer() would have
    // posted no drain.
    drainPosted_.store(false);
    while (auto item = inbox_.tryNext()) receivedHere(item->bytes, item->from);
}

// --- public operations ---

asio::awaitable<void> VoruClient::start(std::optional<std::chrono::milliseconds> tickEvery) {
    return onStrand([self = shared_from_this(), tickEvery]() -> asio::awaitable<void> {
        self->startHere(tickEvery);
        co_return;
    });
}

asio::awaitable<void> VoruClient::stop() {
    return onStrand([self = shared_from_this()]() -> asio::awaitable<void> {
        self->stopHere();
        // Waiting suspends this coroutine but leaves the strand free, which the cancelled tasks
        // need to reach their end. A hook running inside a tracked task must not await stop(), as
        // it would wait for itself.
        co_await self->ticker_.ended();
        co_await self->work_.ended();
    });
}

asio::awaitable<bool> VoruClient::isRunning() {
    return onStrand([self = shared_from_this()]() -> asio::awaitable<bool> { co_return self->running_; });
}

asio::awaitable<void> VoruClient::devicesChanged() {
    return onStrand([self = shared_from_this()]() -> asio::awaitable<void> {
        if (!self->running_) co_return;
        const auto now = self->hooks_.now();
        // No action is carried out here; whatever a registrar now wants comes out of its tick in
        // the next step.
        for (auto& region : self->regions_) region.registrar.devicesChanged(now);
    });
}

asio::awaitable<void> VoruClient::networkChanged() {
    return onStrand([self = shared_from_this()]() -> asio::awaitable<void> {
        if (self->running_) self->networkChangedHere(self->hooks_.now());
        co_return;
    });
}

asio::awaitable<void> VoruClient::wake() {
    return onStrand([self = shared_from_this()]() -> asio::awaitable<void> {
        if (self->running_) self->wakeHere();
        co_return;
    });
}

asio::awaitable<void> VoruClient::received(Bytes datagram, ReachEndpoint from) {
    return onStrand(
        [self = shared_from_this(), datagram = std::move(datagram), from]() -> asio::awaitable<void> {
            // This path skips the queue and its shape filter, so the registrar may be given any
            // datagram whose source matches.
            self->receivedHere(datagram, from);
            co_return;
        });
}

asio::awaitable<void> VoruClient::step() {
    return onStrand([self = shared_from_this()]() -> asio::awaitable<void> {
        self->stepHere();
        co_return;
    });
}

asio::awaitable<VoruStatus> VoruClient::status() {
    return onStrand(
        [self = shared_from_this()]() -> asio::awaitable<VoruStatus> { co_return self->statusHere(); });
}

asio::awaitable<std::vector<VoruClient::Region>> VoruClient::regions() {
    return onStrand(
        [self = shared_from_this()]() -> asio::awaitable<std::vector<Region>> { co_return self->regions_; });
}

asio::awaitable<VoruClient::Counters> VoruClient::counters() {
    return onStrand([self = shared_from_this()]() -> asio::awaitable<Counters> {
        auto out = self->counters_;
        // Refusals are counted in an atomic apart from counters_ because offer() runs off the
        // strand. All counts run on across stop and start.
        out.datagramsDropped = self->refused_.load();
        co_return out;
    });
}

asio::awaitable<std::size_t> VoruClient::workInProgress() {
    return onStrand(
        [self = shared_from_this()]() -> asio::awaitable<std::size_t> { co_return self->work_.running(); });
}

asio::awaitable<bool> VoruClient::probe(std::chrono::milliseconds timeout) {
    return onStrand([self = shared_from_this(), timeout]() -> asio::awaitable<bool> {
        if (!self->running_) co_return false;
        const int run = self->generation_;
        // Taken before anything is sent, so an answer counts only if it raises the total after
        // this point.
        const std::uint64_t before = self->answerCount();
        const auto now = self->hooks_.now();
        bool sent = false;
        for (std::size_t i = 0; i < self->regions_.size(); ++i) {
            if (!self->regions_[i].addresses) continue;
            const auto actions = self->regions_[i].registrar.probe(now);
            sent = sent || !actions.empty();
            self->perform(actions, i);
        }
        // When no registrar had anything to send, the first region's reflection stands in as the
        // test. It resolves first only if that region has no addresses yet.
        if (!sent && !self->regions_.empty()) self->refresh(0, !self->regions_[0].addresses);
        const std::uint64_t deadline = now.uptimeMillis + static_cast<std::uint64_t>(timeout.count());
        while (self->hooks_.now().uptimeMillis < deadline && self->generation_ == run &&
               !co_await cancelled()) {
            if (self->answerCount() > before) co_return true;
            try {
                // The strand is free during each 20 ms pause, so the answer being waited for can
                // be processed. A timeout of 2 s allows about 100 looks.
                co_await self->hooks_.sleep(std::chrono::milliseconds(20));
            } catch (const std::exception&) {
                // Cancelled: the loop condition sees it.
            }
        }
        // Looks once more, since an answer may have arrived during the last pause. A changed
        // generation gives false, because the registrars whose answers were counted have been
        // replaced.
        co_return self->generation_ == run && self->answerCount() > before;
    });
}

// --- on the strand ---

std::uint64_t VoruClient::answerCount() const {
    // Reflections run on over restarts while the registrars' answers go with the registrars, so
    // two totals compare only within one generation.
    std::uint64_t count = counters_.reflectAnswers;
    for (const auto& region : regions_) count += static_cast<std::uint64_t>(region.registrar.answers);
    return count;
}

void VoruClient::startHere(std::optional<std::chrono::milliseconds> tickEvery) {
    // A second start is ignored, even when it asks for a different interval.
    if (running_) return;
    ++generation_;
    resetRegions();
    running_ = true;
    if (!tickEvery) return;
    // The loop's state is passed as parameters so that it lives in the coroutine frame. The first
    // step comes at once, before any pause.
    ticker_.spawn(strand_, [](std::weak_ptr<VoruClient> weak, std::chrono::milliseconds every, support::Sleep sleep,
                              int run) -> asio::awaitable<void> {
        while (!co_await cancelled()) {
            {
                // The strong pointer is held for one step and released before the pause, so a
                // sleeping loop does not keep the client alive. The run number ends a loop left
                // over from before a restart.
                const auto self = weak.lock();
                if (!self || self->generation_ != run) co_return;
                self->stepHere();
            }
            try {
                co_await sleep(every);
            } catch (const std::exception&) {
                // Only the next cancellation check follows.
            }
        }
    }(weak_from_this(), *tickEvery, hooks_.sleep, generation_));
}

void VoruClient::stopHere() {
    ticker_.cancel();
    running_ = false;
    // Cancelling alone is not enough: a service call already under way may still finish, and the
    // new number makes its result be dropped.
    ++generation_;
    work_.cancel();
    // Registrations are simply forgotten here; nothing is sent to the service. Clearing the times
    // below keeps the next run from merging its first wake or network change with one from this
    // run.
    resetRegions();
    lastNetworkChange_.reset();
    networkChangePending_ = false;
    lastStep_.reset();
    lastStepAwake_.reset();
    lastWake_.reset();
    lastAnswer_.reset();
    clockOff_ = false;
}

void VoruClient::stepHere() {
    if (!running_) return;
    const auto now = hooks_.now();
    const std::uint64_t awake = hooks_.awake();
    if (lastStep_ && lastStepAwake_) {
        // The continuous clock runs on through sleep and the awake clock does not, so the
        // difference is time asleep. If 41,000 ms passed but only 1,000 ms awake, 41,000 reaches
        // 1,000 + 30,000 and counts as a wake. The min() keeps a clock that reads lower from
        // wrapping the unsigned subtraction.
        const std::uint64_t continuous = now.uptimeMillis - std::min(now.uptimeMillis, *lastStep_);
        const std::uint64_t awakeFor = awake - std::min(awake, *lastStepAwake_);
        if (continuous >= awakeFor + sleepSeen) {
            // The rest of the step is left out: waking starts a refresh of the regions, and
            // refreshed() steps again when a result arrives.
            wakeHere();
            return;
        }
    }
    lastStep_ = now.uptimeMillis;
    lastStepAwake_ = awake;
    // Carries out a network change that was held back, once the merge window since the last one
    // treated has passed.
    if (networkChangePending_ &&
        (!lastNetworkChange_ || now.uptimeMillis >= *lastNetworkChange_ + mergeWithin)) {
        networkChangedHere(now);
    }
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        auto& region = regions_[i];
        if (region.addresses) {
            if (!region.resolving) {
                // A registration counts as silent only when enough keepalives went unanswered and
                // enough time has passed since the last one, so the newest still has time to be
                // answered. Silence resolves the addresses anew; an ordinary due reflection reuses
                // them.
                const bool silent =
                    std::any_of(region.registrar.registrations.begin(), region.registrar.registrations.end(),
                                [&](const auto& r) {
                                    return r.unacked >= VoruRegistrar::lostAfterUnanswered && r.lastSent &&
                                           now.uptimeMillis >= *r.lastSent + VoruRegistrar::lostAfter;
                                });
                if (silent) {
                    refresh(i, true);
                } else if (now.uptimeMillis >= region.reflectDueAt) {
                    refresh(i, false);
                }
            }
            // Read again: refresh() may have started a resolution.
            const auto actions = regions_[i].registrar.tick(now, !regions_[i].resolving);
            perform(actions, i);
        } else if (!region.resolving && now.uptimeMillis >= region.resolveDueAt) {
            // resolveDueAt paces only regions that have no addresses. One that has them is retried
            // by reflectDueAt or by silence.
            refresh(i, true);
        }
    }
}

void VoruClient::networkChangedHere(const ReachNow& now) {
    // The first change acts at once and later ones within 10 s leave a single flag for stepHere().
    // Changes at 0, 3 and 7 s give two rounds: one at 0 s and one at the first step from 10 s on.
    if (lastNetworkChange_ && now.uptimeMillis < *lastNetworkChange_ + mergeWithin) {
        networkChangePending_ = true;
        return;
    }
    lastNetworkChange_ = now.uptimeMillis;
    networkChangePending_ = false;
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        auto& region = regions_[i];
        // The registrar's back-off is left to the reflection's verdict: only a new public address resets it.
        region.resolveFailures = 0;
        region.resolveDueAt = 0;
        region.reflectFailures = 0;
        // Kept until noteReflect() has an outcome to pass to the registrar.
        region.networkVerdictPending = true;
        refresh(i, true);
    }
}

void VoruClient::wakeHere() {
    const auto now = hooks_.now();
    // Updated even when the wake is merged below. Left stale, each later step would see the same
    // gap, call this again and return without reaching its regions.
    lastStep_ = now.uptimeMillis;
    lastStepAwake_ = hooks_.awake();
    if (lastWake_ && now.uptimeMillis < *lastWake_ + mergeWithin) return;
    lastWake_ = now.uptimeMillis;
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        auto& region = regions_[i];
        region.registrar.wake(now);
        // A region without devices counts as reachable through its reflection, so that must be
        // earned again after sleep.
        region.reflected = false;
        region.resolveFailures = 0;
        region.resolveDueAt = 0;
        region.reflectFailures = 0;
        refresh(i, true);
    }
}

void VoruClient::receivedHere(std::span<const std::uint8_t> datagram, const ReachEndpoint& from) {
    if (!running_) return;
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        // Only the first region whose address a equals the source gets the datagram; one from any
        // other source is ignored without being counted.
        if (!regions_[i].addresses || regions_[i].addresses->a != from) continue;
        const auto actions = regions_[i].registrar.received(datagram, hooks_.now());
        perform(actions, i);
        return;
    }
}

VoruStatus VoruClient::statusHere() const {
    VoruStatus status;
    if (!running_) return status;
    const auto now = hooks_.now();
    // The latest answer is the newest among reflections, completed registrations and what each
    // registrar has recorded.
    std::optional<std::uint64_t> latest = lastAnswer_;
    for (const auto& region : regions_) {
        if (region.registrar.lastAnsweredAt)
            latest = std::max(latest.value_or(0), *region.registrar.lastAnsweredAt);
    }
    if (latest) {
        const std::uint64_t ago = now.uptimeMillis - std::min(now.uptimeMillis, *latest);
        status.answeredAgo = std::chrono::milliseconds(ago);
        status.lastAnswerAt = now.uptimeMillis - ago;
    }
    status.clockOff = clockOff_;
    const std::uint32_t today = now.day();
    const bool reachable = std::any_of(regions_.begin(), regions_.end(), [&](const Region& region) {
        // With no devices there is nothing to register, so a working reflection is enough.
        if (region.registrar.noDevices && region.reflected) return true;
        return std::any_of(region.registrar.registrations.begin(), region.registrar.registrations.end(),
                           [&](const VoruRegistrar::Registration& r) {
                               // A registration proves reachability only for today, while routed,
                               // with at most two keepalives unacknowledged and an answer under 90
                               // s old. One answered at 500,000 ms counts until 589,999 and no
                               // longer at 590,000.
                               return r.day == today && r.routed && r.unacked <= 2 && r.answeredAt &&
                                      now.uptimeMillis < *r.answeredAt + answerFresh;
                           });
    });
    if (reachable) {
        status.state = VoruStatus::State::reachable;
        // A registration that keeps failing (a device change, tomorrow's day) still shows while an older
        // one answers: the devices it was to add cannot reach this computer yet.
        for (const auto& region : regions_) {
            if (region.registrar.lastFailure && !region.registrar.noDevices) {
                status.lastFailure = region.registrar.lastFailure;
                break;
            }
        }
        return status;
    }
    // No region is reachable, so the first one with something to report decides. A region without
    // devices may have no registrar failure, and its failed reflections are reported as a network
    // failure.
    for (const auto& region : regions_) {
        if (region.registrar.lastFailure) {
            status.state = VoruStatus::State::unreachable;
            status.lastFailure = region.registrar.lastFailure;
            return status;
        }
        if (region.registrar.noDevices && region.reflectFailures > 0) {
            status.state = VoruStatus::State::unreachable;
            status.lastFailure = VoruFailure::network;
            return status;
        }
    }
    // Nothing has failed so far, so the first results are still awaited.
    status.state = VoruStatus::State::checking;
    return status;
}

void VoruClient::refresh(std::size_t index, bool resolve) {
    if (index >= regions_.size()) return;
    auto& region = regions_[index];
    if (region.resolving) {
        // Each region has at most one task. Any number of requests meanwhile collapse into one
        // further round, which resolves even if they asked only for a reflection.
        region.refreshAgain = true;
        return;
    }
    region.resolving = true;
    // The task works on copies because regions_ may be rebuilt while it is suspended; the index is
    // used again only after refreshed() has checked the run.
    track([self = shared_from_this(), index, resolve, addresses = region.addresses, run = generation_,
           service = service_, known = hooks_.known, label = region.region]() -> asio::awaitable<void> {
        // Leaving here skips refreshed() and so leaves resolving set. That holds because
        // stopHere(), which cancels and changes the generation, also rebuilds the regions.
        if (self->generation_ != run || co_await cancelled()) co_return;
        std::optional<VoruAddresses> found = addresses;
        std::optional<ReachEndpoint> mapped;
        if (!found || resolve) found = co_await service->resolve(label);
        // If the hook is absent or resolution failed, mapped stays empty, which noteReflect()
        // counts as a failed reflection.
        if (found && self->generation_ == run && !co_await cancelled() && known) {
            mapped = co_await known(label, *found);
        }
        self->refreshed(index, found, mapped, run);
    });
}

void VoruClient::refreshed(std::size_t index, std::optional<VoruAddresses> addresses,
                           std::optional<ReachEndpoint> mapped, int run) {
    if (run != generation_ || index >= regions_.size()) return;
    const auto now = hooks_.now();
    auto& region = regions_[index];
    region.resolving = false;
    if (addresses) {
        region.resolveFailures = 0;
        region.addresses = addresses;
        noteReflect(index, mapped, now);
    } else {
        ++region.resolveFailures;
        // The wait follows the number of failures in a row, with a random part passed in.
        region.resolveDueAt =
            now.uptimeMillis +
            VoruRegistrar::backoffMillis(region.resolveFailures, VoruFailure::cannotResolve, random());
        if (!region.addresses) {
            // Stored in the registrar because statusHere() looks for failures there.
            region.registrar.lastFailure = VoruFailure::cannotResolve;
        } else {
            // The old addresses stay in use. Counting this as a failed reflection sets the next
            // attempt and settles a pending network verdict.
            noteReflect(index, std::nullopt, now);
        }
    }
    if (regions_[index].refreshAgain) {
        regions_[index].refreshAgain = false;
        refresh(index, true);
    }
    // Steps at once so the registrar can act on new addresses without waiting for the next tick,
    // or at all when no ticker runs.
    stepHere();
}

void VoruClient::noteReflect(std::size_t index, std::optional<ReachEndpoint> mapped, const ReachNow& now) {
    auto& region = regions_[index];
    const auto previous = region.mapped;
    const bool verdictPending = region.networkVerdictPending;
    region.networkVerdictPending = false;
    region.reflected = mapped.has_value();
    if (mapped) {
        ++counters_.reflectAnswers;
        lastAnswer_ = now.uptimeMillis;
        region.reflectFailures = 0;
        region.mapped = mapped;
        // The next reflection is due in 15 to just under 18 minutes; a random value of 0.5 gives
        // 900,000 + 90,000 = 990,000 ms.
        region.reflectDueAt = now.uptimeMillis + 900'000 + static_cast<std::uint64_t>(random() * 180'000);
        const bool changed = previous && *previous != *mapped;
        // A first mapping is news only if a network change awaited it, not on an ordinary start.
        // After a change that left the public address as it was, the registrar is told nothing. As
        // a failure keeps the old mapping, the comparison is with the last one known.
        if (changed || (!previous && verdictPending)) region.registrar.networkChanged(now, true);
    } else {
        ++region.reflectFailures;
        region.reflectDueAt = now.uptimeMillis + VoruRegistrar::backoffMillis(region.reflectFailures,
                                                                              VoruFailure::network, random());
        if (verdictPending) region.registrar.networkChanged(now, false);
    }
}

void VoruClient::perform(const std::vector<VoruRegistrar::Action>& actions, std::size_t index) {
    // Without addresses there is nowhere to send, so the actions are dropped.
    if (index >= regions_.size() || !regions_[index].addresses) return;
    for (const auto& action : actions) {
        if (const auto* send = std::get_if<VoruRegistrar::Send>(&action)) {
            ++counters_.datagramsSent;
            if (hooks_.send) hooks_.send(send->datagram, regions_[index].addresses->a);
        } else if (const auto* reg = std::get_if<VoruRegistrar::RegisterDay>(&action)) {
            track([self = shared_from_this(), index, attempt = reg->attempt, day = reg->day, key = reg->key,
                   run = generation_, service = service_, secrets = hooks_.secrets,
                   label = regions_[index].region]() -> asio::awaitable<void> {
                if (self->generation_ != run || co_await cancelled()) co_return;
                std::vector<Bytes> given;
                if (secrets) given = co_await secrets(day);
                // Keeps the front of the list, where the hook puts the most recently used devices:
                // of 40 secrets the first 32 are registered.
                if (given.size() > maxSecrets) given.resize(maxSecrets);
                if (given.empty()) {
                    if (self->generation_ == run && index < self->regions_.size()) {
                        // The registrar hears that this attempt ended without a request; otherwise
                        // it would get no outcome for it.
                        self->regions_[index].registrar.noSecrets(attempt);
                    }
                    co_return;
                }
                // Checked again because fetching the secrets may have taken long enough for the
                // client to stop.
                if (self->generation_ != run || co_await cancelled()) co_return;
                const auto reply = co_await service->registerDay(label, day, std::move(given), key);
                self->finished(index, attempt, reply, run);
            });
        }
    }
}

void VoruClient::finished(std::size_t index, int attempt, const VoruReply& reply, int run) {
    if (run != generation_ || index >= regions_.size()) return;
    const auto now = hooks_.now();
    if (reply.serverMillis) {
        const std::uint64_t server = *reply.serverMillis;
        // Subtracts the smaller from the larger so the unsigned gap cannot wrap. Clocks 150,000 ms
        // apart exceed the 120,000 allowed and count as off. A reply without a server time leaves
        // the earlier verdict in place.
        const std::uint64_t gap = server > now.wallMillis ? server - now.wallMillis : now.wallMillis - server;
        clockOff_ = gap > clockOffBeyond;
    }
    auto& registrar = regions_[index].registrar;
    if (const auto failure = reply.failure()) {
        // Relies on clockOff_ having just been updated: a request refused as bad while the clock
        // is off is put down to the clock.
        const VoruFailure counted =
            (*failure == VoruFailure::badRequest && clockOff_) ? VoruFailure::clockWrong : *failure;
        registrar.failed(attempt, counted, now);
        return;
    }
    ++counters_.registrationsMade;
    lastAnswer_ = now.uptimeMillis;
    // The handle is dereferenced without a check, which relies on a reply without a failure always
    // carrying one.
    const auto actions = registrar.registered(attempt, *reply.handle(), reply.serverMillis, now);
    perform(actions, index);
}

}  // namespace velmor::reach
