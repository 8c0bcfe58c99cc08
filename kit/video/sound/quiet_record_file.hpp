#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kit/video/sound/mac_quieter.hpp"

namespace velmor::video::sound {

// Names one running program instance: process id, executable and start time, so that a reused
// process id is not taken for the writer.
struct ProcessIdentity {
    pid_t pid = 0;
    std::string executable;
    std::uint64_t startTicks = 0;

    bool operator==(const ProcessIdentity&) const = default;

    static ProcessIdentity current();
    // Nothing when no such process runs (or it cannot be read).
    static std::optional<ProcessIdentity> of(pid_t pid);
};

// The quiet records on disk: "sound-output.json" in the application's data folder, with the identity
// of the writing process. A record written by an instance that still runs is not loaded, since that
// instance still owns its quiet. Written through a temporary file, synced and renamed; saving an
// empty list removes the file.
class QuietRecordFile : public QuietMacRecordStoring {
public:
    static constexpr const char* fileName = "sound-output.json";

    explicit QuietRecordFile(std::filesystem::path folder);

    // $XDG_DATA_HOME/Velmor, or ~/.local/share/Velmor.
    static std::filesystem::path defaultFolder();

    std::vector<QuietedOutput> load() override;
    // Throws std::system_error when the file cannot be written; the caller's change then does not happen.
    void save(const std::vector<QuietedOutput>& records) override;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

}  // namespace velmor::video::sound
