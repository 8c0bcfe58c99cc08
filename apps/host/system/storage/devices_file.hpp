#pragma once
// Setting the paired-devices file aside under a dated name in its own folder, so that the host can start
// over with no paired devices while the old file stays on disk, and the file's path as the owner sees it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::hostsystem {

struct DevicesFile {
    using Clock = std::chrono::system_clock;

    // Renames the file to its set-aside name (never over another file) and flushes the folder. Returns the
    // new path, or nullopt when no file exists at `url`; throws std::system_error when the rename fails
    // (the file then stays where it was).
    static std::optional<std::filesystem::path> setAside(const std::filesystem::path& url,
                                                         Clock::time_point now);

    // "<name without extension>-set-aside-<local time %Y-%m-%d-%H%M%S>[-<n>].json" in the file's folder: the
    // first candidate (n = 2, 3 ... after the plain one) for which `exists` answers false.
    static std::filesystem::path asideURL(const std::filesystem::path& url, Clock::time_point now,
                                          const std::function<bool(const std::filesystem::path&)>& exists);

    // "~/..." when the path lies under `home` followed by "/", else the path unchanged.
    static std::string shownPath(const std::filesystem::path& url, std::string_view home);
};

}  // namespace velmor::hostsystem
