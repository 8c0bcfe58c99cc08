#pragma once
// The host's display controller over the live X server: the X11 choice of display (a spare output, else a
// RandR monitor over a grown screen) and the RandR displays, each on a connection of its own, and the standard
// record file.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/host/display/virtual_display_controller.hpp"

namespace velmor::hostdisplay {

// Throws hostsystem::XConnectionError (with a text for the owner) when the X display cannot be opened.
// Without a provider the X11 choice makes the displays: a spare output, else a RandR monitor (only a RandR
// monitor when the environment has VELMOR_SPARE_OUTPUTS=off).
std::unique_ptr<VirtualDisplayController> makeLiveDisplayController(
    asio::any_io_executor executor, std::function<VirtualDisplayController::Layout()> layout,
    const std::optional<std::string>& displayName = std::nullopt,
    std::shared_ptr<ArrangementRecordKeeping> record = nullptr,
    std::shared_ptr<VirtualDisplayProviding> provider = nullptr);

// The controller on GNOME on Wayland: virtual monitors of the compositor, arranged through its DisplayConfig,
// every call bounded by `callTimeout`.
std::unique_ptr<VirtualDisplayController> makeGnomeDisplayController(
    asio::any_io_executor executor, std::function<VirtualDisplayController::Layout()> layout,
    std::chrono::milliseconds callTimeout, std::shared_ptr<ArrangementRecordKeeping> record = nullptr);

// What the restore watchdog runs once the host is gone: the put-back from the record file. Never throws.
void putBackDisplaysAfterHost(const std::optional<std::string>& displayName = std::nullopt,
                              std::shared_ptr<ArrangementRecordKeeping> record = nullptr);

}  // namespace velmor::hostdisplay
