/*
 * Builds display controllers from four parts (a provider that makes displays, a display system
 * that arranges them, a record of the arrangement and a layout callback) and runs the put-back
 * once the host has ended. The X11 and GNOME controllers differ in provider and display system,
 * while both fall back to the standard record file when the caller passes none. The put-back uses
 * the same X11 parts but builds no controller: it hands them to a static function of the
 * controller and keeps exceptions of the work to itself.
 */
#include "apps/host/display/live_display_controller.hpp"

#include <cstdlib>
#include <string_view>

#include "apps/host/display/dummy_output_provider.hpp"
#include "apps/host/display/mutter_display_config.hpp"
#include "apps/host/display/mutter_virtual_monitor.hpp"
#include "apps/host/display/randr_monitor_provider.hpp"
#include "apps/host/display/randr_displays.hpp"

namespace velmor::hostdisplay {

namespace {

// VELMOR_SPARE_OUTPUTS=off leaves the X server's spare outputs alone, so that the road of a GPU driver without
// any (a RandR monitor over a grown screen) can be taken on the dummy driver, which always has some.
bool usesSpareOutputs() {
    const char* value = std::getenv("VELMOR_SPARE_OUTPUTS");
    // Only the exact text "off" turns them off: an unset variable, an empty one or "OFF" keeps
    // them in use.
    return !value || std::string_view(value) != "off";
}

std::shared_ptr<VirtualDisplayProviding> x11Provider(const std::optional<std::string>& displayName) {
    // Both providers are made whatever the variable says; the flag is only passed on to the
    // provider that chooses between them.
    return std::make_shared<X11DisplayProvider>(
        std::make_shared<DummyOutputProvider>(hostsystem::XConnection::open(displayName)),
        std::make_shared<RandRMonitorProvider>(hostsystem::XConnection::open(displayName)), usesSpareOutputs());
}

std::shared_ptr<ArrangementRecordKeeping> standardRecord(std::shared_ptr<ArrangementRecordKeeping> record) {
    return record ? record : std::make_shared<ArrangementRecordFile>(ArrangementRecordFile::standard());
}

}  // namespace

std::unique_ptr<VirtualDisplayController> makeLiveDisplayController(
    asio::any_io_executor executor, std::function<VirtualDisplayController::Layout()> layout,
    const std::optional<std::string>& displayName, std::shared_ptr<ArrangementRecordKeeping> record,
    std::shared_ptr<VirtualDisplayProviding> provider) {
    if (!provider) {
        provider = x11Provider(displayName);
    }
    // A provider from the caller replaces only the making of displays. Arranging still goes
    // through RandR on this display name, so the open here can fail either way.
    auto displays = std::make_shared<RandRDisplays>(hostsystem::XConnection::open(displayName));
    return std::make_unique<VirtualDisplayController>(std::move(executor), std::move(provider), std::move(displays),
                                                      standardRecord(std::move(record)), std::move(layout),
                                                      VirtualDisplayController::Timing{});
}

std::unique_ptr<VirtualDisplayController> makeGnomeDisplayController(
    asio::any_io_executor executor, std::function<VirtualDisplayController::Layout()> layout,
    std::chrono::milliseconds callTimeout, std::shared_ptr<ArrangementRecordKeeping> record) {
    auto provider = std::make_shared<MutterVirtualMonitorProvider>(
        MutterVirtualMonitorProvider::Timing{callTimeout, callTimeout});
    // Every field but the one set below keeps its default.
    VirtualDisplayController::Timing timing;
    // GNOME arranges the remaining monitors itself once the virtual one has gone.
    timing.putBackUnaided = std::chrono::milliseconds(500);
    return std::make_unique<VirtualDisplayController>(std::move(executor), std::move(provider),
                                                      std::make_shared<MutterDisplays>(callTimeout),
                                                      standardRecord(std::move(record)), std::move(layout), timing);
}

void putBackDisplaysAfterHost(const std::optional<std::string>& displayName,
                              std::shared_ptr<ArrangementRecordKeeping> record) {
    // Settled ahead of the try block, because the handler loads from the same record to decide
    // whether the failure matters.
    record = standardRecord(std::move(record));
    try {
        auto provider = x11Provider(displayName);
        RandRDisplays displays(hostsystem::XConnection::open(displayName));
        VirtualDisplayController::putBackLeftBehindNow(*provider, displays, *record);
    } catch (const std::exception& error) {
        // Without a record there was nothing to put back: an X server that has gone (a log-out) is no
        // failure.
        std::optional<std::vector<DisplayPlacement>> leftBehind;
        // A record that cannot be loaded counts as no record, so the failure stays unlogged and
        // the second exception does not escape the handler.
        try {
            leftBehind = record->load();
        } catch (const std::exception&) {
        }
        if (leftBehind) {
            support::Logger("com.dalvon.velmor.host", "display")
                .error("the displays could not be put back after the host ended: {}", error.what());
        }
    }
}

}  // namespace velmor::hostdisplay
