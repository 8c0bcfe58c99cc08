#pragma once
// What the setup check learns of this computer's power: whether it runs on a battery of its own, and after
// how many idle minutes it suspends on mains power.

#include <optional>

namespace velmor::hostsystem {

struct PowerFacts {
    bool isLaptop = false;
    // 0: it never suspends; none: the settings could not be read.
    std::optional<int> sleepMinutesOnPower;
    // False when the desktop running keeps no sleep setting that can be read (its settings daemon does not
    // run), so there is nothing to ask again.
    bool hasDesktopSetting = true;
    friend bool operator==(const PowerFacts&, const PowerFacts&) = default;
};

}  // namespace velmor::hostsystem
