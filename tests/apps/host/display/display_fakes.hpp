/*
 * Lets the display controller run on one thread with no X server and no real waiting. The
 * controller and FakeProvider share one FakeDisplays: making a display adds an entry to its list,
 * destroying the handle takes it out again, and both sides write to one trail, so a test can check
 * the order of calls across them. HandClock supplies the controller's waiting functions, and its
 * runFor drives the io_context and the time together. Handles refer to their provider and the
 * waiting functions to their clock, so provider and clock must outlive the controller that uses
 * them.
 */
#pragma once
// In-memory displays, provider and record for the controller's rules, and a hand-moved clock whose sleeps
// wake when the test moves time on.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/host/display/virtual_display_controller.hpp"

namespace velmor::hostdisplay::testing {

using Controller = VirtualDisplayController;

// Sleepers are kept in order of their wake time, and those with the same time wake in the order
// they went to sleep.
class HandClock {
  public:
    Controller::TimePoint now() const { return now_; }

    // Wakes when the test moves time past it; a cancelled sleep ends at once (operation_aborted), as a
    // timer's wait does.
    asio::awaitable<void> sleep(Controller::Duration d) {
        // The coroutine starts when it is awaited, so the sleep is measured from then and not from
        // the call.
        const auto when = now_ + d;
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
            [this, when](auto handler) {
                // The slot and the executor are read before the handler is moved into the waiter;
                // afterwards the handler is an empty shell.
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto executor = asio::get_associated_executor(handler);
                // The sleeper owns the waiting handler; the cancellation only reaches it while it waits.
                using Waiter = std::optional<decltype(handler)>;
                auto waiter = std::make_shared<Waiter>(std::move(handler));
                // Ends a sleep once. The handler is posted and not called here, so the sleeping
                // coroutine does not resume inside runFor or inside the cancellation; emptying the
                // optional turns a second end into a no-op.
                auto finish = [executor](Waiter& w, std::error_code error) {
                    if (!w) {
                        return;
                    }
                    asio::post(executor, [h = std::move(*w), error]() mutable { std::move(h)(error); });
                    w.reset();
                };
                // Several sleepers can share a wake time, so a cancellation finds its own entry by
                // this number.
                const std::uint64_t id = nextSleeper_++;
                sleepers_.emplace(when, Sleeper{id, [finish, waiter] { finish(*waiter, {}); }});
                if (slot.is_connected()) {
                    slot.assign([this, id, finish, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
                        // Locked before the entry is erased: the entry holds the strong reference,
                        // and without this one the waiter would be gone before its handler could
                        // be told.
                        auto w = weak.lock();
                        if (!w) {
                            return;
                        }
                        std::erase_if(sleepers_, [id](const auto& entry) { return entry.second.id == id; });
                        finish(*w, asio::error::operation_aborted);
                    });
                }
            },
            asio::use_awaitable);
    }

    std::size_t sleeping() const { return sleepers_.size(); }

    // Moves time as a blocking sleep would, without waking anyone; sleepers that are due by then
    // wake in runFor.
    void advanceThread(Controller::Duration d) { now_ += d; }

    // Runs the context; whenever everything waits on the clock, moves time to the next sleeper, until
    // `limit` from now has passed or nothing waits any more.
    void runFor(asio::io_context& io, Controller::Duration limit) {
        const auto end = now_ + limit;
        for (;;) {
            // A context that has run out of work stays stopped, and poll would do nothing until it
            // is restarted.
            io.restart();
            io.poll();
            // A sleeper due exactly at the end still wakes. With a limit of 300 ms and sleepers at
            // 100 and 400 ms, the first wakes at 100, the second stays asleep, and the clock ends
            // at 300.
            if (sleepers_.empty() || sleepers_.begin()->first > end) {
                break;
            }
            auto next = sleepers_.begin();
            // advanceThread may already have moved time past this sleeper, and the clock must not
            // go back.
            now_ = std::max(now_, next->first);
            auto wake = std::move(next->second.wake);
            sleepers_.erase(next);
            wake();
        }
        now_ = std::max(now_, end);
        io.restart();
        io.poll();
    }

    Controller::Waiting waiting() {
        Controller::Waiting w;
        w.now = [this] { return now(); };
        w.sleep = [this](Controller::Duration d) { return sleep(d); };
        w.sleepThread = [this](Controller::Duration d) { advanceThread(d); };
        // Runs the work at once on the loop's thread, so blocking work and the controller's
        // coroutines cannot overlap.
        w.runBlocking = [](std::function<void()> work) -> asio::awaitable<void> {
            work();
            co_return;
        };
        return w;
    }

  private:
    struct Sleeper {
        std::uint64_t id;
        std::function<void()> wake;
    };
    Controller::TimePoint now_{std::chrono::seconds(1000)};
    std::multimap<Controller::TimePoint, Sleeper> sleepers_;
    std::uint64_t nextSleeper_ = 0;
};

struct FakeDisplay {
    DisplayPlacement placement;
    int widthPixels = 1920;
    int heightPixels = 1080;
    // The sizes that apply may switch this display to.
    std::vector<std::pair<int, int>> modes;
};

class FakeDisplays : public DisplaySystem {
  public:
    std::vector<FakeDisplay> displays;
    std::optional<DisplayID> main;
    int applyCount = 0;
    // How many of the next arrangements fail. A failed one changes no display but still counts in
    // applyCount and in the trail.
    int failApplies = 0;
    // Displays that stay online (not shown) after their handle went.
    std::set<DisplayID> lingering;

    void add(DisplayPlacement p, int w = 1920, int h = 1080) { displays.push_back({p, w, h, {{w, h}}}); }

    // The pointer leads into the vector, so adding or removing a display makes it invalid.
    FakeDisplay* find(DisplayID id) {
        auto it = std::find_if(displays.begin(), displays.end(), [id](auto& d) { return d.placement.id == id; });
        return it == displays.end() ? nullptr : &*it;
    }

    std::vector<DisplayID> onlineDisplays() override {
        std::vector<DisplayID> ids;
        for (auto& d : displays) {
            ids.push_back(d.placement.id);
        }
        return ids;
    }
    std::vector<DisplayPlacement> current() override {
        std::vector<DisplayPlacement> result;
        for (auto& d : displays) {
            result.push_back(d.placement);
        }
        return result;
    }
    bool apply(const std::vector<DisplayPlacement>& placements, std::optional<DisplayID> sizing,
               std::optional<VirtualDisplaySpec> spec) override {
        ++applyCount;
        trail += 'a';
        if (failApplies > 0) {
            --failApplies;
            return false;
        }
        // Every refusal comes before the first change, so a failed call leaves the displays as
        // they were. An unknown display is refused here because the last loop uses find without a
        // check.
        for (auto& p : placements) {
            if (!find(p.id)) {
                return false;
            }
        }
        // A display that already has the wanted size needs no mode; otherwise the size must be
        // among its modes.
        if (sizing && spec && !isShowing(*spec, *sizing)) {
            auto* d = find(*sizing);
            auto wanted = std::make_pair(spec->widthPixels(), spec->heightPixels());
            if (!d || std::find(d->modes.begin(), d->modes.end(), wanted) == d->modes.end()) {
                return false;
            }
            d->widthPixels = wanted.first;
            d->heightPixels = wanted.second;
        }
        for (auto& p : placements) {
            find(p.id)->placement = p;
            // The display at 0,0 that mirrors nothing becomes main, so a mirror at 0,0 does not
            // take that place.
            if (!p.mirrorOf && p.x == 0 && p.y == 0) {
                main = p.id;
            }
        }
        return true;
    }
    bool isOnline(DisplayID id) override {
        trail += 'o';
        return find(id) != nullptr;
    }
    bool isShowing(const VirtualDisplaySpec& spec, DisplayID id) override {
        auto* d = find(id);
        return d && d->widthPixels == spec.widthPixels() && d->heightPixels == spec.heightPixels();
    }
    std::optional<DisplayID> mainDisplay() override { return main; }
    bool hasGone() override { return gone; }

    // The display server has gone: set by a test.
    bool gone = false;
    // What was asked in turn: 'o' whether a display is online, 'a' an arrangement, 'm' a display made and 'r'
    // one resized (by the provider).
    std::string trail;
};

class FakeProvider : public VirtualDisplayProviding {
  public:
    explicit FakeProvider(std::shared_ptr<FakeDisplays> displays) : displays_(std::move(displays)) {}

    bool canMake = true;
    bool resizeWorks = true;
    // Making and resizing return once the display is listed (as on GNOME).
    bool listsOnceMade = false;
    int made = 0;
    int sweeps = 0;
    DisplayID nextID = 100;

    class Handle : public VirtualDisplayHandle {
      public:
        Handle(FakeProvider& provider, DisplayID id) : provider_(provider), id_(id) {}
        // Destroying the handle removes the display, unless the test lists it as lingering. It
        // stops being the main display in both cases.
        ~Handle() override {
            auto& list = provider_.displays_->displays;
            if (!provider_.displays_->lingering.contains(id_)) {
                list.erase(std::remove_if(list.begin(), list.end(), [&](auto& d) { return d.placement.id == id_; }),
                           list.end());
            }
            if (provider_.displays_->main == id_) {
                provider_.displays_->main.reset();
            }
        }
        DisplayID displayID() const override { return id_; }
        bool isListedOnceMade() const override { return provider_.listsOnceMade; }
        bool resize(const VirtualDisplaySpec& spec) override {
            if (!provider_.resizeWorks) {
                return false;
            }
            provider_.displays_->trail += 'r';
            auto* d = provider_.displays_->find(id_);
            // The new size replaces the mode list, so the old size can no longer be chosen.
            d->modes = {{spec.widthPixels(), spec.heightPixels()}};
            d->widthPixels = spec.widthPixels();
            d->heightPixels = spec.heightPixels();
            return true;
        }

      private:
        FakeProvider& provider_;
        DisplayID id_;
    };

    std::unique_ptr<VirtualDisplayHandle> make(const VirtualDisplaySpec& spec) override {
        if (!canMake) {
            return nullptr;
        }
        ++made;
        displays_->trail += 'm';
        const DisplayID id = nextID++;
        // Starts at 5000,0 and does not touch main: the display becomes main when apply places it
        // at 0,0.
        displays_->displays.push_back({{id, 5000, 0, {}}, spec.widthPixels(), spec.heightPixels(),
                                       {{spec.widthPixels(), spec.heightPixels()}}});
        return std::make_unique<Handle>(*this, id);
    }
    void sweepLeftBehind() override { ++sweeps; }

  private:
    std::shared_ptr<FakeDisplays> displays_;
};

class FakeRecord : public ArrangementRecordKeeping {
  public:
    std::optional<std::vector<DisplayPlacement>> stored;
    int saves = 0;
    int loads = 0;
    std::optional<std::vector<DisplayPlacement>> load() override {
        // Counted even when nothing is stored, so a test can tell that the controller looked.
        ++loads;
        return stored;
    }
    void save(const std::vector<DisplayPlacement>& placements) override {
        ++saves;
        stored = placements;
    }
    void clear() override { stored.reset(); }
};

}  // namespace velmor::hostdisplay::testing
