// The device's display arranged on GNOME through the controller, against an in-memory compositor that counts
// its calls: a busy compositor answers each one late, so an arrangement asks as little as it can.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "apps/host/display/mutter_display_config.hpp"
#include "tests/apps/host/display/display_fakes.hpp"

namespace velmor::hostdisplay::testing {
namespace {

using namespace std::chrono_literals;

// GNOME's display configuration in memory: its own 1280 x 800 monitor, primary at scale 1, and the virtual
// monitors made on it. It refuses an arrangement on an outdated serial, as mutter does.
class MemoryGnome : public MutterDisplayConfig {
  public:
    MemoryGnome() : MutterDisplayConfig(1s) {
        state.logicalLayout = true;
        state.monitors.push_back({"Meta-0", "MetaVirtualMonitor", {{"0", 1280, 800, {1.0}, true}}});
        state.logical.push_back({0, 0, 1.0, 0, true, {"Meta-0"}, {}});
    }

    std::optional<MutterDisplayState> read() override {
        ++reads;
        auto answer = state;
        if (afterRead) std::exchange(afterRead, nullptr)();
        return answer;
    }
    bool apply(std::uint32_t serial, const std::vector<MutterLogicalMonitor>& logical, std::string* why) override {
        ++applies;
        if (serial != state.serial) {
            if (why) *why = "The requested configuration is based on stale information";
            return false;
        }
        state.logical = logical;
        for (auto& l : state.logical) l.modes.clear();
        ++state.serial;
        return true;
    }

    // A monitor of that size right of the others, as the compositor lists a new virtual monitor.
    void add(const std::string& connector, int width, int height) {
        state.monitors.push_back({connector, mutterVirtualProduct, {{"1", width, height, {1.0, 2.0}, true}}});
        state.logical.push_back({1280, 0, 1.0, 0, false, {connector}, {}});
        ++state.serial;
    }
    void remove(const std::string& connector) {
        std::erase_if(state.monitors, [&](const auto& m) { return m.connector == connector; });
        std::erase_if(state.logical, [&](const auto& l) { return l.connectors.front() == connector; });
        ++state.serial;
    }

    MutterDisplayState state;
    int reads = 0;
    int applies = 0;
    // Runs once, right after the next read (another client changing the monitors before our next call).
    std::function<void()> afterRead;
};

// Makes the device's monitor on the in-memory compositor and returns once it is listed, as mutter's provider does.
class MemoryGnomeProvider : public VirtualDisplayProviding {
  public:
    explicit MemoryGnomeProvider(std::shared_ptr<MemoryGnome> gnome) : gnome_(std::move(gnome)) {}

    class Handle : public VirtualDisplayHandle {
      public:
        Handle(std::shared_ptr<MemoryGnome> gnome, DisplayID id) : gnome_(std::move(gnome)), id_(id) {}
        ~Handle() override {
            gnome_->remove("Meta-1");
            releaseMutterConnector(id_);
        }
        DisplayID displayID() const override { return id_; }
        bool resize(const VirtualDisplaySpec&) override { return false; }
        bool isListedOnceMade() const override { return true; }

      private:
        std::shared_ptr<MemoryGnome> gnome_;
        DisplayID id_;
    };

    std::unique_ptr<VirtualDisplayHandle> make(const VirtualDisplaySpec& spec) override {
        gnome_->add("Meta-1", spec.widthPixels(), spec.heightPixels());
        const DisplayID id = nextMutterDisplayID();
        claimMutterConnector("Meta-1", id);
        return std::make_unique<Handle>(gnome_, id);
    }

  private:
    std::shared_ptr<MemoryGnome> gnome_;
};

TEST(MutterArrangement, TheDevicesMonitorIsArrangedWithOneLookAtGnomesStateUnlessItChangedMeanwhile) {
    struct Case {
        const char* name;
        bool changedMeanwhile;
        int reads;
        int applies;
    };
    const Case cases[] = {
        {"nothing changed between the look and the arrangement", false, 1, 1},
        // The compositor refuses the outdated arrangement; one fresh look, and it is taken.
        {"another client changed GNOME's monitors meanwhile", true, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gnome = std::make_shared<MemoryGnome>();
        auto displays = std::make_shared<MutterDisplays>(gnome);
        asio::io_context io;
        HandClock clock;
        Controller controller(io.get_executor(), std::make_shared<MemoryGnomeProvider>(gnome), displays,
                              std::make_shared<FakeRecord>(), [] { return Controller::Layout::mirror; },
                              Controller::Timing{}, clock.waiting());
        if (c.changedMeanwhile) {
            gnome->afterRead = [g = gnome.get()] { ++g->state.serial; };
        }
        std::optional<Controller::Outcome> outcome;
        asio::co_spawn(io, controller.show({589, 1278, 60}, Controller::newOwner()),
                       [&](std::exception_ptr e, Controller::Outcome o) {
                           if (!e) outcome = o;
                       });
        clock.runFor(io, 100ms);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, Controller::Outcome::Kind::shown);
        EXPECT_EQ(gnome->reads, c.reads);
        EXPECT_EQ(gnome->applies, c.applies);

        // The device's monitor is the primary one, at its two pixels a point; GNOME's own sits beside it.
        const auto* device = gnome->state.logicalOf("Meta-1");
        ASSERT_TRUE(device);
        EXPECT_TRUE(device->primary);
        EXPECT_EQ(device->scale, 2.0);
        const auto* own = gnome->state.logicalOf("Meta-0");
        ASSERT_TRUE(own);
        EXPECT_FALSE(own->primary);
        EXPECT_EQ(own->x, 589);
        controller.close();
    }
}

}  // namespace
}  // namespace velmor::hostdisplay::testing
