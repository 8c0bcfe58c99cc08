/*
 * Resolves per-user base folders from the environment, creates folders and shortens paths for
 * display. The data and config lookups fall back to the home folder, which itself falls back to
 * the password entry and throws when that fails too; the runtime folder has no fallback and comes
 * back empty. Making a private folder first creates it, then checks what really stands at the path
 * before touching its mode.
 */
#include "kit/support/data_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor::support {
namespace {

// Unset, empty and relative values all count as absent, since a relative one would change meaning
// with the working directory.
std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

std::filesystem::path homeFolder() {
    if (auto home = absoluteVariable("HOME")) return *home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, hence the fixed size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are
    // tested. The entry's strings point into buffer; the returned path copies them out in time.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    throw DataFolderError("no home folder: HOME is not an absolute path and the user has no password entry");
}

std::filesystem::path dataHome() {
    if (auto xdg = absoluteVariable("XDG_DATA_HOME")) return *xdg;
    return homeFolder() / ".local" / "share";
}

std::filesystem::path dataFolder() {
    return dataHome() / "Velmor";
}

std::filesystem::path configHome() {
    if (auto xdg = absoluteVariable("XDG_CONFIG_HOME")) return *xdg;
    return homeFolder() / ".config";
}

std::filesystem::path configFolder() {
    return configHome() / "Velmor";
}

std::optional<std::filesystem::path> runtimeFolder() {
    return absoluteVariable("XDG_RUNTIME_DIR");
}

void makeFolders(const std::filesystem::path& folder) {
    std::filesystem::path walked;
    // For "/a/b" this tries "/", "/a" and "/a/b" in turn. Accepting EEXIST also covers another
    // process making the same folder meanwhile.
    for (const auto& part : folder) {
        walked /= part;
        if (::mkdir(walked.c_str(), 0700) == 0) continue;
        if (errno == EEXIST) continue;
        throw std::system_error(errno, std::generic_category(), "cannot make folder " + walked.string());
    }
}

void makePrivateFolder(const std::filesystem::path& folder) {
    makeFolders(folder);
    struct stat info {};
    // lstat describes a link itself, where stat would report its target and hide it.
    if (::lstat(folder.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read folder " + folder.string());
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
        throw DataFolderError(folder.string() + " is not a folder (a symbolic link or a file stands there)");
    }
    if (info.st_uid != ::geteuid()) {
        throw DataFolderError(folder.string() + " belongs to another user");
    }
    // The mask includes the set-id and sticky bits, so 01700 also counts as different from 0700.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot make folder private " + folder.string());
    }
}

std::string shownPath(const std::filesystem::path& path) {
    std::filesystem::path home;
    try {
        home = homeFolder().lexically_normal();
    } catch (const DataFolderError&) {
        return path.string();
    }
    const auto normal = path.lexically_normal();
    auto relative = normal.lexically_relative(home);
    // With home "/home/u", "/home/u/a" gives "a" and is shown as "~/a", while "/home/v" gives
    // "../v" and stays as it is.
    if (!relative.empty() && *relative.begin() != ".." && relative.is_relative()) {
        if (relative == ".") return "~";
        return "~/" + relative.string();
    }
    return path.string();
}

}  // namespace velmor::support
