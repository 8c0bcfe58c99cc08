#pragma once
// Reads the two power facts the setup check needs: whether this computer runs on a battery of its own (a
// power supply of type "Battery" whose scope is not "Device", so a wireless mouse does not count), and after
// how many idle minutes it suspends on mains power, as the desktop's power settings say (GNOME's settings
// daemon keys, read with the gsettings tool, and only while that daemon's power plugin runs for this user:
// elsewhere the keys hold defaults nobody acts on). Nothing is kept; every call reads afresh.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "apps/host/system/session/power_facts.hpp"

namespace velmor::hostsystem {

class PowerSettings {
  public:
    struct Places {
        std::filesystem::path powerSupplies = "/sys/class/power_supply";
        std::filesystem::path gsettings = "/usr/bin/gsettings";
        std::filesystem::path processes = "/proc";
    };
    // The process name of GNOME's power plugin, which acts on the keys read.
    static constexpr std::string_view powerDaemon = "gsd-power";
    static constexpr std::string_view schema = "org.gnome.settings-daemon.plugins.power";

    // None only when the power supplies cannot be read. The tool is given `limit` for each of its two reads.
    static asio::awaitable<std::optional<PowerFacts>> read(std::chrono::nanoseconds limit);
    static asio::awaitable<std::optional<PowerFacts>> read(std::chrono::nanoseconds limit, Places places);

    // Whether a system battery is among the power supplies; none when the folder cannot be read (an absent
    // folder means no power supply driver: no battery).
    static std::optional<bool> hasInternalBattery(const std::filesystem::path& powerSupplies);

    // Whether a process of this user named `powerDaemon` runs, from the process folder's entries.
    static bool isPowerDaemonRunning(const std::filesystem::path& processes);

    // programOutput (program_output.hpp) on the blocking pool.
    static asio::awaitable<std::optional<std::string>> run(std::filesystem::path program,
                                                           std::vector<std::string> arguments,
                                                           std::chrono::nanoseconds limit);

    // Minutes of inactivity before the computer acts on mains power, from the printed values of
    // "sleep-inactive-ac-type" (for example 'suspend') and "sleep-inactive-ac-timeout" (seconds): suspend,
    // hibernate, shutdown and logout give the timeout in minutes rounded up, any other action or a timeout
    // of 0 gives 0 (never); none when either text is not a value.
    static std::optional<int> acSleepMinutes(std::string_view type, std::string_view timeout);
};

}  // namespace velmor::hostsystem
