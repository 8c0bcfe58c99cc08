#pragma once
// The setup guide's wording: the label a button shows for its action and place, and the line that says
// which devices are paired.

#include <vector>

#include <QString>

#include "apps/host/app/setup_guide.hpp"
#include "kit/transport/trust/paired_device_store.hpp"

namespace velmor::hostui::SetupWords {

enum class Place { primary, secondary };

QString label(const hostapp::SetupAction& action, Place place);
// Only asked with at least one paired device: "<name> is paired", "1 device is paired", "n devices are
// paired".
QString pairedText(const std::vector<transport::PairedDevice>& paired);

}  // namespace velmor::hostui::SetupWords
