#pragma once
// The one controller of the device's display: it makes, resizes, arranges, keeps and removes the display,
// gives it to one owner at a time (a newer request wins), and puts this computer's displays back as they were
// when nobody needs it, when the host stops, and after a crash.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "apps/host/display/arrangement_record_file.hpp"
#include "apps/host/display/display_system.hpp"
#include "apps/host/display/operation_queue_lock.hpp"
#include "apps/host/display/virtual_display_provider.hpp"
#include "kit/support/clocks.hpp"
#include "kit/support/log.hpp"
#include "kit/video/display_arrangement_ledger.hpp"

namespace velmor::hostdisplay {

class VirtualDisplayController {
  public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = support::ContinuousClock::time_point;

    // Who a display is for: a number handed out once per requester (never reused, unlike an address).
    using Owner = std::uint64_t;
    static Owner newOwner();

    enum class Layout { main, mirror };
    static std::optional<Layout> layoutFromRaw(const std::string& raw);
    // The "virtualDisplayLayout" setting: "main" gives main; any other text, or none, gives mirror.
    static Layout chosenLayout(const std::optional<std::string>& setting) {
        return setting && *setting == "main" ? Layout::main : Layout::mirror;
    }
    static const char* rawValue(Layout layout);

    struct Timing {
        Duration step = std::chrono::milliseconds(50);
        Duration appear = std::chrono::seconds(2);
        Duration sizeWhenMade = std::chrono::seconds(2);
        Duration sizeWhenResized = std::chrono::milliseconds(700);
        Duration settle = std::chrono::seconds(1);
        Duration gone = std::chrono::seconds(1);
        // The X server restores nothing by itself.
        Duration putBackUnaided = Duration::zero();
        Duration kept = std::chrono::seconds(5);
    };

    struct Outcome {
        enum class Kind { unchanged, shown, superseded, failed };
        Kind kind = Kind::failed;
        DisplayID display = 0;

        static Outcome unchanged(DisplayID id) { return {Kind::unchanged, id}; }
        static Outcome shown(DisplayID id) { return {Kind::shown, id}; }
        static Outcome superseded() { return {Kind::superseded, 0}; }
        static Outcome failed() { return {Kind::failed, 0}; }
        bool operator==(const Outcome&) const = default;
    };

    enum class Step { ready, timedOut, superseded };

    // The clock, the two kinds of waiting and the way blocking work leaves the caller's executor; tests give
    // a hand-moved clock and run blocking work in place.
    struct Waiting {
        std::function<TimePoint()> now;
        std::function<asio::awaitable<void>(Duration)> sleep;
        std::function<void(Duration)> sleepThread;
        std::function<asio::awaitable<void>(std::function<void()>)> runBlocking;
        static Waiting live();
    };

    VirtualDisplayController(asio::any_io_executor executor, std::shared_ptr<VirtualDisplayProviding> provider,
                             std::shared_ptr<DisplaySystem> displays, std::shared_ptr<ArrangementRecordKeeping> record,
                             std::function<Layout()> layout, Timing timing, Waiting waiting = Waiting::live());
    ~VirtualDisplayController();

    asio::awaitable<Outcome> show(VirtualDisplaySpec spec, Owner owner);
    asio::awaitable<void> remove(Owner owner);
    asio::awaitable<void> release(Owner owner, std::set<std::string> devices);
    std::optional<DisplayID> displayID(Owner owner);
    asio::awaitable<void> removeKept(std::optional<std::int64_t> keepNumber, std::optional<std::string> device);

    // Removes the display, puts the other displays back and clears the record; blocks (about 2 s at most).
    void tearDown();
    // For the stop deadline: sweeps left-behind displays and applies the restoration once, without waiting.
    void tearDownAtOnce();
    // Quit: closes the controller (every request gives up), ends the wait of a kept display at once, and
    // tears down.
    void close();
    // Puts back what a crashed earlier run left; only the first call does anything. Call it once the start-up
    // knows no earlier copy still runs (the record is read here, not when the controller is made).
    asio::awaitable<void> putBackWhatWasLeftBehind();

    // The put-back itself, synchronous: sweeps displays of runs that are gone, then restores the record's
    // arrangement for whatever is still online when the saved main display is, and clears the record. Also
    // what the restore watchdog runs.
    static void putBackLeftBehindNow(VirtualDisplayProviding& provider, DisplaySystem& displays,
                                     ArrangementRecordKeeping& record);

    OperationQueueLock& turn() { return turn_; }

    // For tests and the status: how many times a display was kept.
    std::int64_t keptCount();

  private:
    struct State {
        std::unique_ptr<VirtualDisplayHandle> handle;
        std::optional<VirtualDisplaySpec> spec;
        std::optional<Owner> owner;
        video::ArrangementLedger ledger;
        bool isClosed = false;
        bool leftBehindRead = false;
        bool isKept = false;
        std::int64_t keptCount = 0;
        std::set<std::string> keptFor;
        std::optional<Layout> arrangedLayout;
        // Owners that let go; their later requests are late and change nothing.
        std::set<Owner> released;
    };

    asio::awaitable<Outcome> showInTurn(VirtualDisplaySpec spec, Owner owner);
    asio::awaitable<std::optional<Outcome>> resizeInPlace(DisplayID display, VirtualDisplaySpec spec, Owner owner);
    asio::awaitable<Outcome> makeAfresh(VirtualDisplaySpec spec, Owner owner);
    // `listed`: the display is known to be online already.
    asio::awaitable<Step> arrange(DisplayID display, VirtualDisplaySpec spec, Duration patience, Owner owner,
                                  bool listed);
    asio::awaitable<Outcome> keep(DisplayID display, VirtualDisplaySpec spec, Owner owner);
    struct Made {
        DisplayID id = 0;
        bool listed = false;
    };
    std::optional<Made> make(const VirtualDisplaySpec& spec);
    asio::awaitable<Step> wait(Duration duration, Owner owner, std::function<bool()> condition);
    asio::awaitable<Outcome> abandon(Outcome outcome);
    asio::awaitable<void> tearDownInTask();
    bool stillOwns(Owner owner);
    bool matches(const std::vector<DisplayPlacement>& wanted) { return matches(*displays_, wanted); }
    static bool matches(DisplaySystem& displays, const std::vector<DisplayPlacement>& wanted);
    asio::awaitable<void> removeOwned(Owner owner);
    // Ends the wait of a kept display at once (posted to the strand it runs on); a null signal does nothing.
    // Called whenever the display stops being kept.
    void endKeepWait(std::shared_ptr<asio::cancellation_signal> signal);

    asio::any_io_executor executor_;
    std::shared_ptr<VirtualDisplayProviding> provider_;
    std::shared_ptr<DisplaySystem> displays_;
    std::shared_ptr<ArrangementRecordKeeping> record_;
    std::function<Layout()> layout_;
    Timing timing_;
    Waiting waiting_;
    OperationQueueLock turn_;
    std::mutex mutex_;
    State state_;
    std::shared_ptr<std::atomic<bool>> alive_;
    // The kept display's wait runs here; the signal of the keep under way ends it (under mutex_).
    asio::strand<asio::any_io_executor> keepStrand_;
    std::shared_ptr<asio::cancellation_signal> keepWait_;
    support::Logger log_{"com.dalvon.velmor.host", "display"};
};

}  // namespace velmor::hostdisplay
