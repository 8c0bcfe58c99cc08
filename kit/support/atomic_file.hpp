#pragma once
// Whole-file saves that a crash or power loss cannot tear: a temporary file beside the target is written,
// flushed, renamed over the target, and the folder is flushed. Files are 0600 and their folder 0700;
// symbolic links are never followed for the file. Every host record file is written this way.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::support {

class AtomicFile {
  public:
    explicit AtomicFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    // Writes the bytes as the file's whole content (making the folder, 0700, when missing). Throws
    // std::system_error naming the step that failed; on failure the previous content is untouched.
    void write(std::span<const std::uint8_t> bytes) const;
    void write(std::string_view text) const;

    // The file's content, or nullopt when there is no file. Throws std::system_error on any other failure,
    // and when the path is a symbolic link.
    std::optional<std::vector<std::uint8_t>> read() const;
    std::optional<std::string> readText() const;

    // Removes the file (and flushes the folder); false when there was none.
    bool remove() const;

  private:
    std::filesystem::path path_;
};

}  // namespace velmor::support
