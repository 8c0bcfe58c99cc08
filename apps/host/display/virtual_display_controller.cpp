/*
 * Shows a virtual display for one owner at a time, arranges the other displays around it and puts
 * them back when it goes. show() claims ownership, waits for the turn, then leaves, resizes or
 * remakes the display and polls until the desktop has it arranged; release() may keep it for a
 * while, and remove(), a lapsed wait or close() takes it down. mutex_ guards state_ briefly while
 * the turn orders whole coroutine operations, so ownership is checked again after waits. The
 * earlier placements sit in the ledger and in a record a later start can restore from.
 */
#include "apps/host/display/virtual_display_controller.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "kit/support/blocking_pool.hpp"
#include "kit/support/sleep.hpp"

namespace velmor::hostdisplay {

namespace {

// Releases a held turn when the holder's operation ends, whichever way it ends.
class TurnHolder {
  public:
    explicit TurnHolder(OperationQueueLock& turn) : turn_(&turn) {}
    ~TurnHolder() { release(); }
    TurnHolder(const TurnHolder&) = delete;
    TurnHolder& operator=(const TurnHolder&) = delete;
    // The pointer is emptied before the lock is let go, so an early release and the destructor
    // together release the turn once. Create the holder right after acquire(): it does not acquire
    // by itself.
    void release() {
        if (turn_) {
            std::exchange(turn_, nullptr)->release();
        }
    }

  private:
    OperationQueueLock* turn_;
};

std::set<DisplayID> asSet(const std::vector<DisplayID>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

// The counter is shared by all controllers of the process, so ids do not repeat between them.
// release() relies on that: an id it has marked stays marked, and a later show() with it is
// refused.
VirtualDisplayController::Owner VirtualDisplayController::newOwner() {
    static std::atomic<Owner> next{1};
    return next.fetch_add(1);
}

std::optional<VirtualDisplayController::Layout> VirtualDisplayController::layoutFromRaw(const std::string& raw) {
    if (raw == "main") {
        return Layout::main;
    }
    if (raw == "mirror") {
        return Layout::mirror;
    }
    return std::nullopt;
}

const char* VirtualDisplayController::rawValue(Layout layout) { return layout == Layout::main ? "main" : "mirror"; }

VirtualDisplayController::Waiting VirtualDisplayController::Waiting::live() {
    Waiting waiting;
    waiting.now = [] { return support::ContinuousClock::now(); };
    waiting.sleep = [](Duration d) { return support::sleepContinuous(d); };
    waiting.sleepThread = [](Duration d) { std::this_thread::sleep_for(d); };
    waiting.runBlocking = [](std::function<void()> work) -> asio::awaitable<void> {
        co_await support::runBlocking(std::move(work));
    };
    return waiting;
}

// keepStrand_ is built from the member executor_, as the parameter has been moved from by then, so
// executor_ has to be declared before it in the class.
VirtualDisplayController::VirtualDisplayController(asio::any_io_executor executor,
                                                   std::shared_ptr<VirtualDisplayProviding> provider,
                                                   std::shared_ptr<DisplaySystem> displays,
                                                   std::shared_ptr<ArrangementRecordKeeping> record,
                                                   std::function<Layout()> layout, Timing timing, Waiting waiting)
    : executor_(std::move(executor)),
      provider_(std::move(provider)),
      displays_(std::move(displays)),
      record_(std::move(record)),
      layout_(std::move(layout)),
      timing_(timing),
      waiting_(std::move(waiting)),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      keepStrand_(asio::make_strand(executor_)) {}

// Ends a pending keep wait but does not put the arrangement back; that takes close() or
// tearDownAtOnce() beforehand. The flag falls first, so a wait that wakes afterwards leaves the
// controller alone.
VirtualDisplayController::~VirtualDisplayController() {
    *alive_ = false;
    endKeepWait(std::exchange(keepWait_, nullptr));
}

// A cancellation signal may not be raised while its coroutine runs on another thread, so the emit
// is posted to the strand the wait runs on. The post returns at once, which lets callers hold
// mutex_, and the captured pointer keeps the signal alive until then.
void VirtualDisplayController::endKeepWait(std::shared_ptr<asio::cancellation_signal> signal) {
    if (signal) {
        asio::post(keepStrand_, [signal] { signal->emit(asio::cancellation_type::terminal); });
    }
}

std::int64_t VirtualDisplayController::keptCount() {
    std::lock_guard lock(mutex_);
    return state_.keptCount;
}

// True just for the moment of asking. Where state changes with the answer, as in arrange() and
// keep(), the same test is made under the lock that covers the change.
bool VirtualDisplayController::stillOwns(Owner owner) {
    std::lock_guard lock(mutex_);
    return !state_.isClosed && state_.owner == owner;
}

asio::awaitable<VirtualDisplayController::Outcome> VirtualDisplayController::show(VirtualDisplaySpec spec, Owner owner) {
    {
        // Ownership is taken before the turn, not after: a running operation of an older owner
        // then finds itself superseded at its next check and gives up early. An owner that has let
        // go cannot come back.
        std::lock_guard lock(mutex_);
        if (state_.isClosed || state_.released.contains(owner)) {
            co_return Outcome::superseded();
        }
        state_.owner = owner;
        state_.isKept = false;
        endKeepWait(std::exchange(keepWait_, nullptr));
    }
    co_await turn_.acquire();
    TurnHolder holder(turn_);
    // A newer show() may have claimed the display during the wait. Its display must not be torn
    // down, so this leaves without abandon().
    if (!stillOwns(owner)) {
        co_return Outcome::superseded();
    }
    co_await putBackWhatWasLeftBehind();
    co_return co_await showInTurn(spec, owner);
}

asio::awaitable<VirtualDisplayController::Outcome> VirtualDisplayController::showInTurn(VirtualDisplaySpec spec,
                                                                                        Owner owner) {
    std::optional<DisplayID> current;
    std::optional<VirtualDisplaySpec> currentSpec;
    {
        std::lock_guard lock(mutex_);
        if (state_.handle) {
            current = state_.handle->displayID();
        }
        currentSpec = state_.spec;
    }
    bool currentIsOnline = false;
    if (current) {
        co_await waiting_.runBlocking([&] { currentIsOnline = displays_->isOnline(*current); });
    }
    if (currentIsOnline) {
        // state_.spec is set by keep() and nowhere else, so a match means that the display was
        // fully arranged at this size, not merely begun.
        if (currentSpec == spec) {
            co_return Outcome::unchanged(*current);
        }
        if (auto outcome = co_await resizeInPlace(*current, spec, owner)) {
            co_return *outcome;
        }
        log_.notice("the display could not be resized in place; making it again");
    }
    co_return co_await makeAfresh(spec, owner);
}

asio::awaitable<std::optional<VirtualDisplayController::Outcome>> VirtualDisplayController::resizeInPlace(
    DisplayID display, VirtualDisplaySpec spec, Owner owner) {
    bool resized = false;
    bool listed = false;
    co_await waiting_.runBlocking([&] {
        // The lock is held through the resize itself, so tearDownAtOnce() or close() cannot take
        // the handle away in the middle.
        std::lock_guard lock(mutex_);
        resized = state_.handle && state_.handle->resize(spec);
        listed = resized && state_.handle->isListedOnceMade();
    });
    if (!resized) {
        co_return std::nullopt;
    }
    switch (co_await arrange(display, spec, timing_.sizeWhenResized, owner, listed)) {
        case Step::ready:
            co_return co_await keep(display, spec, owner);
        case Step::timedOut:
            co_return std::nullopt;
        case Step::superseded:
            break;
    }
    // The display goes although a newer owner may be waiting: once that one has the turn, it finds
    // no handle and makes its own.
    co_return co_await abandon(Outcome::superseded());
}

asio::awaitable<VirtualDisplayController::Outcome> VirtualDisplayController::makeAfresh(VirtualDisplaySpec spec,
                                                                                       Owner owner) {
    std::unique_ptr<VirtualDisplayHandle> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(state_.handle);
        state_.spec.reset();
    }
    if (old) {
        const DisplayID oldID = old->displayID();
        auto drop = [&old] { old.reset(); };
        co_await waiting_.runBlocking(drop);
        auto step = co_await wait(timing_.gone, owner, [this, oldID] { return !displays_->isOnline(oldID); });
        // Running out of time is not an error here: the new display is made even if the desktop
        // still lists the old one.
        if (step == Step::superseded) {
            co_return co_await abandon(Outcome::superseded());
        }
    }
    std::optional<Made> made;
    auto work = [this, &made, spec] { made = make(spec); };
    co_await waiting_.runBlocking(work);
    if (!made) {
        log_.error("a display for the device could not be made; showing this computer's own display");
        co_return co_await abandon(Outcome::failed());
    }
    switch (co_await arrange(made->id, spec, timing_.sizeWhenMade, owner, made->listed)) {
        case Step::ready:
            co_return co_await keep(made->id, spec, owner);
        case Step::timedOut:
            log_.error("the display for the device could not be arranged; showing this computer's own display");
            co_return co_await abandon(Outcome::failed());
        case Step::superseded:
            break;
    }
    co_return co_await abandon(Outcome::superseded());
}

std::optional<VirtualDisplayController::Made> VirtualDisplayController::make(const VirtualDisplaySpec& spec) {
    auto handle = provider_->make(spec);
    if (!handle) {
        return std::nullopt;
    }
    const Made made{handle->displayID(), handle->isListedOnceMade()};
    std::unique_ptr<VirtualDisplayHandle> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(state_.handle, std::move(handle));
    }
    return made;
}

// Leads the display through four stages: listed by the desktop, read and recorded, applied,
// settled. The ledger is filled before the first apply, so whichever later stage fails, tearDown()
// has the old placements to put back.
asio::awaitable<VirtualDisplayController::Step> VirtualDisplayController::arrange(DisplayID display,
                                                                                  VirtualDisplaySpec spec,
                                                                                  Duration patience, Owner owner,
                                                                                  bool listed) {
    // A display its provider saw listed needs no look (on GNOME each look is a bus call a busy compositor
    // answers late).
    Step step = Step::ready;
    if (!listed) {
        step = co_await wait(timing_.appear, owner, [this, display] { return displays_->isOnline(display); });
    } else if (!stillOwns(owner)) {
        step = Step::superseded;
    }
    if (step != Step::ready) {
        co_return step;
    }
    // One look serves the whole arrangement: the apply below starts from what it read.
    std::vector<DisplayPlacement> current;
    std::set<DisplayID> online;
    co_await waiting_.runBlocking([&] {
        auto now = displays_->reading();
        current = std::move(now.placements);
        online = asSet(now.online);
    });
    const Layout layout = layout_();

    std::vector<DisplayPlacement> target;
    std::optional<std::vector<DisplayPlacement>> newlySaved;
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that fills the ledger; otherwise a close in between could clear
        // the ledger and then have it filled again with nobody left to restore it.
        if (state_.isClosed || state_.owner != owner) {
            co_return Step::superseded;
        }
        // The record is written just when the ledger goes from empty to filled. A resize reads
        // placements this controller has already arranged, and those must not replace the recorded
        // ones from before.
        const bool wasEmpty = !state_.ledger.saved();
        state_.ledger.save(current, display);
        state_.arrangedLayout = layout;
        // The desktop's space is the X root in pixels, so the others move right by the display's pixel width.
        target = state_.ledger.withMain(display, spec.widthPixels(), layout == Layout::mirror, online);
        if (wasEmpty) {
            newlySaved = state_.ledger.saved();
        }
    }
    // Written before the apply: if the process ends after the displays have moved, the next start
    // still finds where they were.
    if (newlySaved) {
        auto save = [this, placements = *newlySaved] { record_->save(placements); };
        co_await waiting_.runBlocking(save);
    }
    step = co_await wait(patience, owner, [&] { return displays_->apply(target, display, spec); });
    if (step != Step::ready) {
        co_return step;
    }
    step = co_await wait(timing_.settle, owner, [&] { return displays_->isArranged(spec, display); });
    if (step != Step::ready) {
        co_return step;
    }
    // wait() returns ready as soon as its condition holds, without looking at the owner again,
    // hence this last check.
    co_return stillOwns(owner) ? Step::ready : Step::superseded;
}

asio::awaitable<VirtualDisplayController::Outcome> VirtualDisplayController::keep(DisplayID display,
                                                                                 VirtualDisplaySpec spec, Owner owner) {
    {
        std::lock_guard lock(mutex_);
        // Storing the spec marks the display as finished, which displayID(), release() and the
        // unchanged case in showInTurn() go by. The handle's id is compared too, in case the
        // handle was taken or replaced during the arrangement.
        if (!state_.isClosed && state_.owner == owner && state_.handle && state_.handle->displayID() == display) {
            state_.spec = spec;
            log_.notice("display for the device: {} x {} points, {} Hz", spec.widthPoints, spec.heightPoints,
                        spec.framesPerSecond);
            co_return Outcome::shown(display);
        }
    }
    co_return co_await abandon(Outcome::superseded());
}

asio::awaitable<VirtualDisplayController::Step> VirtualDisplayController::wait(Duration duration, Owner owner,
                                                                               std::function<bool()> condition) {
    // The condition comes before the deadline, so it is tested at least once even with no time
    // allowed, and once more after the last sleep. With 100 ms, steps of 40 ms and instant answers
    // it is tested at 0, 40, 80 and 120 ms, then gives up.
    const auto deadline = waiting_.now() + duration;
    for (;;) {
        if (!stillOwns(owner)) {
            co_return Step::superseded;
        }
        // The display system answers over the desktop's connection (on GNOME, a bus call): off the executor.
        bool holds = false;
        co_await waiting_.runBlocking([&] { holds = condition(); });
        if (holds) {
            co_return Step::ready;
        }
        if (waiting_.now() >= deadline) {
            co_return Step::timedOut;
        }
        try {
            co_await waiting_.sleep(timing_.step);
        } catch (const std::exception&) {
            // A cancelled sleep still polls again.
        }
    }
}

asio::awaitable<VirtualDisplayController::Outcome> VirtualDisplayController::abandon(Outcome outcome) {
    co_await tearDownInTask();
    co_return outcome;
}

asio::awaitable<void> VirtualDisplayController::tearDownInTask() {
    auto work = [this] { tearDown(); };
    co_await waiting_.runBlocking(work);
}

asio::awaitable<void> VirtualDisplayController::release(Owner owner, std::set<std::string> devices) {
    const Layout layout = layout_();
    {
        std::lock_guard lock(mutex_);
        // Marked even for an owner that no longer holds the display, so that its late show() or
        // remove() changes nothing.
        state_.released.insert(owner);
        // The display is kept if it is fully arranged and the layout setting is still the one it
        // was arranged with; one arranged as main is removed at once when the setting now says
        // mirror.
        if (state_.owner == owner && !state_.isClosed && state_.spec && state_.arrangedLayout == layout) {
            state_.owner.reset();
            state_.isKept = true;
            // The number ties the wait to this keep. If the display is shown again and kept anew,
            // keep 3's wait finds keptCount at 4 and removes nothing.
            const std::int64_t number = ++state_.keptCount;
            state_.keptFor = std::move(devices);
            // A newer keep ends the older one's wait; a cancelled wait ends without touching the controller.
            auto keepWait = std::make_shared<asio::cancellation_signal>();
            endKeepWait(std::exchange(keepWait_, keepWait));
            auto alive = alive_;
            // The sleep function and its length are copied in, so the coroutine does not use the
            // controller before it has looked at alive. The completion handler holds keepWait, so
            // the signal outlives the slot bound to it.
            asio::co_spawn(
                keepStrand_,
                [this, alive, number, sleep = waiting_.sleep, kept = timing_.kept]() -> asio::awaitable<void> {
                    try {
                        co_await sleep(kept);
                    } catch (const std::system_error&) {
                        co_return;
                    }
                    // Once the wait is over, the removal runs to its end whatever the signal does later.
                    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
                    if (*alive) {
                        co_await removeKept(number, std::nullopt);
                    }
                },
                asio::bind_cancellation_slot(keepWait->slot(), [keepWait](std::exception_ptr) {}));
            co_return;
        }
    }
    co_await removeOwned(owner);
}

asio::awaitable<void> VirtualDisplayController::remove(Owner owner) {
    {
        std::lock_guard lock(mutex_);
        if (state_.released.contains(owner)) {
            // A late call of a session that already let go must not end a display someone else now holds.
            co_return;
        }
    }
    co_await removeOwned(owner);
}

asio::awaitable<void> VirtualDisplayController::removeOwned(Owner owner) {
    {
        std::lock_guard lock(mutex_);
        if (state_.owner && *state_.owner != owner) {
            co_return;
        }
        if (!state_.owner && !state_.isKept) {
            co_return;
        }
        state_.owner.reset();
        state_.isKept = false;
        endKeepWait(std::exchange(keepWait_, nullptr));
    }
    co_await turn_.acquire();
    TurnHolder holder(turn_);
    {
        std::lock_guard lock(mutex_);
        // A show() that came in while this waited for the turn now owns the display and decides
        // about it.
        if (state_.owner) {
            co_return;
        }
    }
    co_await tearDownInTask();
}

asio::awaitable<void> VirtualDisplayController::removeKept(std::optional<std::int64_t> keepNumber,
                                                           std::optional<std::string> device) {
    // Nothing is decided until the turn is held: by then the display may have been taken over, or
    // kept anew under another number.
    co_await turn_.acquire();
    TurnHolder holder(turn_);
    bool toRemove = false;
    {
        std::lock_guard lock(mutex_);
        if (state_.isKept && !state_.owner && (!keepNumber || *keepNumber == state_.keptCount)) {
            toRemove = true;
            // Each device is struck off in turn: kept for a and b, the display stays when a goes
            // and is removed when b does.
            if (device) {
                // A device the display is not kept for (also when it is kept for no device) changes nothing.
                if (state_.keptFor.erase(*device) == 0 || !state_.keptFor.empty()) {
                    toRemove = false;
                }
            }
        }
        if (toRemove) {
            state_.isKept = false;
            endKeepWait(std::exchange(keepWait_, nullptr));
        }
    }
    if (toRemove) {
        co_await tearDownInTask();
    }
}

std::optional<DisplayID> VirtualDisplayController::displayID(Owner owner) {
    std::optional<DisplayID> id;
    {
        std::lock_guard lock(mutex_);
        // Empty while a new display is still being arranged, as its spec is set last. The online
        // query below goes to the desktop, so it is made after the lock is let go.
        if (state_.owner == owner && state_.spec && state_.handle) {
            id = state_.handle->displayID();
        }
    }
    if (id && displays_->isOnline(*id)) {
        return id;
    }
    return std::nullopt;
}

bool VirtualDisplayController::matches(DisplaySystem& displays, const std::vector<DisplayPlacement>& wanted) {
    if (wanted.empty()) {
        return true;
    }
    if (!placementsMatch(wanted, displays.current())) {
        return false;
    }
    // The placement at the origin names the main display; on X that is a setting of its own (the primary
    // output), which positions alone do not show.
    for (const auto& p : wanted) {
        if (!p.mirrorOf && p.x == 0 && p.y == 0) {
            return displays.mainDisplay() == p.id;
        }
    }
    return true;
}

namespace {

// Polls the condition at once and then every `step` until it holds or `limit` has passed.
bool pollThread(const VirtualDisplayController::Waiting& waiting, VirtualDisplayController::Duration limit,
                VirtualDisplayController::Duration step, const std::function<bool()>& condition) {
    // The blocking counterpart of wait(), with no look at the owner: a tear-down that has begun
    // runs through.
    const auto deadline = waiting.now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (waiting.now() >= deadline) {
            return false;
        }
        waiting.sleepThread(step);
    }
}

}  // namespace

void VirtualDisplayController::tearDown() {
    std::unique_ptr<VirtualDisplayHandle> handle;
    std::optional<std::vector<DisplayPlacement>> saved;
    {
        // Handle and placements are taken out of state_ under one lock, so a second call finds
        // nothing and returns; the slow part that follows, with its polling, runs without the
        // lock.
        std::lock_guard lock(mutex_);
        if (!state_.handle && !state_.ledger.saved()) {
            return;
        }
        handle = std::move(state_.handle);
        state_.spec.reset();
        saved = state_.ledger.saved();
        state_.ledger.clear();
    }
    // Capped at 20 ms: a step of 100 ms polls every 20, one of 5 ms stays at 5.
    const auto step = std::min<Duration>(timing_.step, std::chrono::milliseconds(20));
    std::optional<DisplayID> removed;
    if (handle) {
        removed = handle->displayID();
        handle.reset();
        pollThread(waiting_, timing_.gone, step, [&] { return !displays_->isOnline(*removed); });
    }
    auto online = asSet(displays_->onlineDisplays());
    if (removed) {
        // The wait above may have run out with the display still listed; it must not count as one
        // of those to restore.
        online.erase(*removed);
    }
    if (displays_->hasGone()) {
        // The arrangement ended with the display server: nothing is left to put back.
        record_->clear();
        return;
    }
    const auto restoration = video::ArrangementLedger(saved).restoration(online);
    if (!restoration.empty()) {
        // An arrangement that comes back by itself within this time needs no apply.
        if (pollThread(waiting_, timing_.putBackUnaided, step, [&] { return matches(restoration); })) {
            record_->clear();
            return;
        }
        displays_->apply(restoration, std::nullopt, std::nullopt);
        if (pollThread(waiting_, timing_.settle, step, [&] { return matches(restoration); })) {
            log_.notice("the displays were put back as they were");
        } else {
            log_.error("the displays could not be put back exactly as they were");
        }
    }
    record_->clear();
}

// Unlike close(), this does not poll for the display to go or for the placements to settle.
// Setting isClosed makes running operations find themselves superseded at their next check.
void VirtualDisplayController::tearDownAtOnce() {
    std::unique_ptr<VirtualDisplayHandle> handle;
    std::optional<std::vector<DisplayPlacement>> saved;
    {
        std::lock_guard lock(mutex_);
        state_.isClosed = true;
        state_.owner.reset();
        state_.isKept = false;
        endKeepWait(std::exchange(keepWait_, nullptr));
        handle = std::move(state_.handle);
        state_.spec.reset();
        saved = state_.ledger.saved();
        state_.ledger.clear();
    }
    std::optional<DisplayID> removed;
    if (handle) {
        removed = handle->displayID();
        handle.reset();
    }
    provider_->sweepLeftBehind();
    if (!saved) {
        return;
    }
    auto online = asSet(displays_->onlineDisplays());
    if (removed) {
        online.erase(*removed);
    }
    const auto restoration = video::ArrangementLedger(saved).restoration(online);
    if (!restoration.empty() && !matches(restoration)) {
        displays_->apply(restoration, std::nullopt, std::nullopt);
    }
    record_->clear();
}

void VirtualDisplayController::close() {
    {
        std::lock_guard lock(mutex_);
        // isClosed goes up before the tear-down and is not lowered again, so no show() can claim
        // the display afterwards. The call blocks its thread while tearDown() polls.
        state_.isClosed = true;
        state_.owner.reset();
        state_.isKept = false;
        endKeepWait(std::exchange(keepWait_, nullptr));
    }
    tearDown();
}

asio::awaitable<void> VirtualDisplayController::putBackWhatWasLeftBehind() {
    {
        std::lock_guard lock(mutex_);
        if (state_.leftBehindRead) {
            co_return;
        }
        // Set before the work, so this is tried once per controller; if it fails, the record stays
        // for a later start.
        state_.leftBehindRead = true;
    }
    auto work = [this] { putBackLeftBehindNow(*provider_, *displays_, *record_); };
    co_await waiting_.runBlocking(work);
}

void VirtualDisplayController::putBackLeftBehindNow(VirtualDisplayProviding& provider, DisplaySystem& displays,
                                                    ArrangementRecordKeeping& record) {
    // Displays a crashed run left on go first; otherwise the online set never matches the saved one.
    provider.sweepLeftBehind();
    auto leftBehind = record.load();
    if (!leftBehind) {
        return;
    }
    const auto restoration = video::ArrangementLedger(leftBehind).restoration(asSet(displays.onlineDisplays()));
    if (!restoration.empty() && !matches(displays, restoration)) {
        // Another client's change in between makes an arrangement fail; it is tried again on a fresh read.
        bool putBack = false;
        for (int round = 0; round < 3 && !putBack; ++round) {
            putBack = displays.apply(restoration, std::nullopt, std::nullopt) || matches(displays, restoration);
        }
        const support::Logger log("com.dalvon.velmor.host", "display");
        if (putBack) {
            log.notice("the displays were put back as they were before Velmor last stopped");
        } else {
            // The record stays for the next start to try again.
            log.error("the displays could not be put back as they were before Velmor last stopped");
            return;
        }
    }
    // Cleared also when nothing had to move; left in place, a later start could apply it over an
    // arrangement changed since.
    record.clear();
}

}  // namespace velmor::hostdisplay
