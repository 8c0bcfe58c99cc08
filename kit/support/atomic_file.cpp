/*
 * Replaces, loads and deletes one whole file through POSIX calls, reporting a failed call as
 * std::system_error built from errno. A write fills a uniquely named sibling of the target and
 * renames it into place; a read gathers chunks until end of file. The text variants convert and
 * delegate to the byte ones. Descriptors belong to a scope guard, so a throw at any step still
 * closes them.
 */
#include "kit/support/atomic_file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/support/data_folder.hpp"

namespace velmor::support {
namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite it.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

void writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            // Interrupted before any byte was written, so the same range is tried again.
            if (errno == EINTR) continue;
            fail("cannot write", path);
        }
        // A short write is normal: if 4 of 10 bytes went out, the next call starts at offset 4
        // with 6 left.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void syncFolder(const std::filesystem::path& folder) {
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) fail("cannot open folder", folder);
    // EINVAL is how a file system says it cannot flush a folder; that is accepted.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) fail("cannot flush folder", folder);
}

}  // namespace

void AtomicFile::write(std::span<const std::uint8_t> bytes) const {
    const auto folder = path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path();
    makeFolders(folder);
    // mkostemp overwrites the six X in place, so this string then holds the real name used below.
    // Staying in the target's folder keeps the rename within one file system.
    std::string temporary = (folder / ("." + path_.filename().string() + ".XXXXXX")).string();
    const int raw = ::mkostemp(temporary.data(), O_CLOEXEC);  // made 0600
    if (raw < 0) fail("cannot make a temporary file for", path_);
    Descriptor fd(raw);
    try {
        if (::fchmod(fd.get(), 0600) != 0) fail("cannot set the mode of", temporary);
        writeAll(fd.get(), bytes.data(), bytes.size(), temporary);
        // Must precede the rename, or the new name could reach the disk before the content does.
        if (::fsync(fd.get()) != 0) fail("cannot flush", temporary);
        if (::rename(temporary.c_str(), path_.c_str()) != 0) fail("cannot replace", path_);
    } catch (...) {  // removes the temporary file on any failure and passes the failure on
        ::unlink(temporary.c_str());
        throw;
    }
    syncFolder(folder);
}

void AtomicFile::write(std::string_view text) const {
    write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> AtomicFile::read() const {
    Descriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("cannot open", path_);
    }
    std::vector<std::uint8_t> content;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", path_);
        }
        if (got == 0) break;
        content.insert(content.end(), chunk, chunk + got);
    }
    return content;
}

std::optional<std::string> AtomicFile::readText() const {
    auto bytes = read();
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

bool AtomicFile::remove() const {
    if (::unlink(path_.c_str()) != 0) {
        if (errno == ENOENT) return false;
        fail("cannot remove", path_);
    }
    syncFolder(path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path());
    return true;
}

}  // namespace velmor::support
