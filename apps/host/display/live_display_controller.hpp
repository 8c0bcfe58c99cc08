#pragma once
// The host's display controller over the live X server: the dummy-output provider and RandR displays, each on
// a connection of its own, and the standard record file.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/host/display/virtual_display_controller.hpp"

namespace velmor::hostdisplay {

// Throws hostsystem::XConnectionError (with a text for the owner) when the X display cannot be opened.
std::unique_ptr<VirtualDisplayController> makeLiveDisplayController(
    asio::any_io_executor executor, std::function<VirtualDisplayController::Layout()> layout,
    const std::optional<std::string>& displayName = std::nullopt,
    std::shared_ptr<ArrangementRecordKeeping> record = nullptr);

// What the restore watchdog runs once the host is gone: the put-back from the record file. Never throws.
void putBackDisplaysAfterHost(const std::optional<std::string>& displayName = std::nullopt,
                              std::shared_ptr<ArrangementRecordKeeping> record = nullptr);

}  // namespace velmor::hostdisplay
