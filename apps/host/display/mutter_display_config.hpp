#pragma once
// This computer's monitors as GNOME's compositor (mutter) has them, read and arranged through its
// org.gnome.Mutter.DisplayConfig interface on the session bus: the current state (monitors with their modes;
// logical monitors with their place, scale and the primary flag) and temporary configurations, which GNOME
// forgets when the monitors change or the session ends. Every call has a bounded time.
//
// Display ids: a virtual monitor of ours keeps its handle's id while it holds its connector (also across the
// compositor making it again for a new size); any other monitor's id follows from its connector's name, the
// same in every run.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/host/display/display_system.hpp"
#include "apps/host/system/dbus/mutter_session_bus.hpp"
#include "kit/support/log.hpp"

namespace velmor::hostdisplay {

struct MutterMode {
    std::string id;
    int width = 0;
    int height = 0;
    std::vector<double> scales;
    bool isCurrent = false;
};

struct MutterMonitor {
    std::string connector;
    std::string product;
    std::vector<MutterMode> modes;
    const MutterMode* current() const;
    // The first mode of exactly that size in pixels.
    const MutterMode* modeOfSize(int width, int height) const;
};

// One place on the desktop, shown by one monitor or by several mirroring one another. `modes` names each
// monitor's mode for a change; a read leaves it empty.
struct MutterLogicalMonitor {
    int x = 0;
    int y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    bool primary = false;
    std::vector<std::string> connectors;
    std::vector<std::string> modes;
};

struct MutterDisplayState {
    std::uint32_t serial = 0;
    std::vector<MutterMonitor> monitors;
    std::vector<MutterLogicalMonitor> logical;
    // Logical monitors measure their mode divided by their scale ("layout-mode" 1); else the mode's pixels.
    bool logicalLayout = false;

    const MutterMonitor* monitor(const std::string& connector) const;
    const MutterLogicalMonitor* logicalOf(const std::string& connector) const;
    // The connectors that show a picture, in the compositor's order.
    std::vector<std::string> lit() const;
    // A logical monitor's size on the desktop.
    std::pair<int, int> sizeOf(const MutterLogicalMonitor& logical) const;
};

// The name mutter gives its virtual monitors' product.
inline constexpr const char* mutterVirtualProduct = "Virtual remote monitor";

// Each call is a round trip to the compositor, which a busy one answers in up to a second or more: callers
// read once per step and pass what they read along. Tests put an in-memory compositor in its place.
class MutterDisplayConfig {
  public:
    explicit MutterDisplayConfig(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    virtual ~MutterDisplayConfig() = default;
    // Nothing when the compositor does not answer in time or answers in another shape.
    virtual std::optional<MutterDisplayState> read();
    // ApplyMonitorsConfig, temporary, on the state of that serial (the compositor refuses an older one); false
    // when it refuses, with its reason in `why` when given, else logged.
    virtual bool apply(std::uint32_t serial, const std::vector<MutterLogicalMonitor>& logical,
                       std::string* why = nullptr);

  private:
    std::shared_ptr<hostsystem::MutterSessionBus> bus();
    bool applyOn(sd_bus* bus, std::uint32_t serial, const std::vector<MutterLogicalMonitor>& logical,
                 std::string* why);

    std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::shared_ptr<hostsystem::MutterSessionBus> bus_;
    support::Logger log_{"com.dalvon.velmor.host", "display"};
};

// The id registry (see above).
DisplayID mutterDisplayID(const std::string& connector);
void claimMutterConnector(const std::string& connector, DisplayID id);
void releaseMutterConnector(DisplayID id);
DisplayID nextMutterDisplayID();
// The lit connector that shows the display with that id.
std::optional<std::string> mutterConnectorOf(const MutterDisplayState& state, DisplayID id);

// The controller's display services on GNOME. Positions are relative to the primary logical monitor, so the
// main display sits at 0,0; mirroring is two monitors in one logical monitor, which GNOME allows only at one
// size: a display that cannot mirror the main display at its size is placed right of the others instead.
// The display being sized gets the scale of its spec (its pixels per point) when its mode offers it.
//
// An arrangement costs the compositor two calls: apply() arranges on the state the newest reading() read
// (read afresh only when the compositor refuses it as outdated), and the compositor has taken an arrangement
// when its call returns, so isArranged() answers from what was applied.
class MutterDisplays : public DisplaySystem {
  public:
    explicit MutterDisplays(std::chrono::milliseconds timeout)
        : MutterDisplays(std::make_shared<MutterDisplayConfig>(timeout)) {}
    explicit MutterDisplays(std::shared_ptr<MutterDisplayConfig> config) : config_(std::move(config)) {}

    std::vector<DisplayID> onlineDisplays() override;
    std::vector<DisplayPlacement> current() override;
    DisplayReading reading() override;
    bool apply(const std::vector<DisplayPlacement>& placements, std::optional<DisplayID> sizing,
               std::optional<VirtualDisplaySpec> spec) override;
    bool isArranged(const VirtualDisplaySpec& spec, DisplayID display) override;
    bool isOnline(DisplayID display) override;
    bool isShowing(const VirtualDisplaySpec& spec, DisplayID display) override;
    std::optional<DisplayID> mainDisplay() override;
    // The compositor has gone (a log-out).
    bool hasGone() override;

    // The logical monitors for the placements (pure; exposed for tests).
    static std::optional<std::vector<MutterLogicalMonitor>> layout(const MutterDisplayState& state,
                                                                  const std::vector<DisplayPlacement>& placements,
                                                                  std::optional<DisplayID> sizing,
                                                                  std::optional<VirtualDisplaySpec> spec);
    static std::vector<DisplayPlacement> placements(const MutterDisplayState& state);

  private:
    static bool shows(const MutterDisplayState& state, const VirtualDisplaySpec& spec, DisplayID display);
    static std::optional<DisplayID> mainOf(const MutterDisplayState& state);

    std::shared_ptr<MutterDisplayConfig> config_;
    std::mutex mutex_;
    // The newest reading's state, the basis of the next apply; and the state the last apply left, until
    // isArranged() has looked at it.
    std::optional<MutterDisplayState> basis_;
    std::optional<MutterDisplayState> arranged_;
    support::Logger log_{"com.dalvon.velmor.host", "display"};
};

}  // namespace velmor::hostdisplay
