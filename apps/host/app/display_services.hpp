#pragma once
// What the host model does with the device display controller: it puts back what a crashed run left behind,
// closes the controller at quit, and removes a display kept for a device when the device is unpaired or the
// layout setting changes.
#include <memory>

#include "apps/host/app/host_model_services.hpp"
#include "apps/host/display/virtual_display_controller.hpp"

namespace velmor::hostapp {

void useDisplayController(HostModelServices& services,
                          std::shared_ptr<hostdisplay::VirtualDisplayController> displays);

}  // namespace velmor::hostapp
