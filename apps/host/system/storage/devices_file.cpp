/*
 * Moves a file to a free, time-stamped name in its own folder and flushes that folder, and
 * shortens paths under the home folder for display. Setting aside first looks for a free name,
 * then renames in a way that refuses to overwrite. When another file takes the name in between,
 * the search runs again, so the rename and not the check decides.
 */
#include "apps/host/system/storage/devices_file.hpp"

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace velmor::hostsystem {

namespace {

std::string stamp(DevicesFile::Clock::time_point now) {
    const std::time_t seconds = DevicesFile::Clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &local);
    return std::string(text, length);
}

// Links are not followed, so a dangling link still counts as a taken name. An error while asking
// for the status answers false.
bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

void flushFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open folder " + folder.string());
    const int result = ::fsync(fd);
    // close may change errno, so the result of fsync is kept before it.
    const int error = errno;
    ::close(fd);
    // EINVAL says that this kind of descriptor cannot be synced, which is not treated as a failed
    // flush.
    if (result != 0 && error != EINVAL) {
        throw std::system_error(error, std::generic_category(), "cannot flush folder " + folder.string());
    }
}

}  // namespace

std::filesystem::path DevicesFile::asideURL(const std::filesystem::path& url, Clock::time_point now,
                                            const std::function<bool(const std::filesystem::path&)>& exists) {
    const auto base = url.stem().string() + "-set-aside-" + stamp(now);
    auto candidate = url.parent_path() / (base + ".json");
    // With the plain name and "-2" both taken, the loop ends at "-3".
    for (int counter = 2; exists(candidate); ++counter) {
        candidate = url.parent_path() / (base + "-" + std::to_string(counter) + ".json");
    }
    return candidate;
}

std::optional<std::filesystem::path> DevicesFile::setAside(const std::filesystem::path& url,
                                                           Clock::time_point now) {
    if (!pathExists(url)) return std::nullopt;
    for (;;) {
        const auto aside = asideURL(url, now, pathExists);
        // Never over a file that appeared since the check.
        if (::renameat2(AT_FDCWD, url.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
            // `now` stays the same, so the next round builds the same stamp and gets past the new
            // file by the counter.
            if (errno == EEXIST) continue;
            // The file went away after the check above: the same answer as if it had never been
            // there.
            if (errno == ENOENT && !pathExists(url)) return std::nullopt;
            throw std::system_error(errno, std::generic_category(), "cannot set aside " + url.string());
        }
        // A bare file name has an empty parent path, which open would refuse; its folder is the
        // current one.
        flushFolder(url.parent_path().empty() ? std::filesystem::path(".") : url.parent_path());
        return aside;
    }
}

std::string DevicesFile::shownPath(const std::filesystem::path& url, std::string_view home) {
    const std::string path = url.string();
    const std::string prefix = std::string(home) + "/";
    // An empty home would make the prefix "/" and match absolute paths in general. The slash at
    // the end of the prefix keeps "/home/ab/x" whole when home is "/home/a".
    if (!home.empty() && path.starts_with(prefix)) return "~/" + path.substr(prefix.size());
    return path;
}

}  // namespace velmor::hostsystem
