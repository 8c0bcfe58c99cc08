#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/video/sound/mac_quieter.hpp"

namespace velmor::video::sound {

// The quiet records on disk: "sound-output.json" in the application's data folder. One JSON object:
// "processID" (the writer), "outputs" (the records), and beside them "executable" and "startTicks", so that
// a reused process id is not taken for a live writer. A record written by another copy of this program that
// still runs is neither loaded nor overwritten: that copy still owns its quiet. Only a private (no group or
// other write), small (at most 65,535 bytes, 64 outputs) regular file of this user is read; anything else
// counts as absent. Saved through a temporary file, synced and renamed; saving an empty list removes it.
class QuietRecordFile : public QuietMacRecordStoring {
  public:
    static constexpr const char* fileName = "sound-output.json";
    static constexpr std::uintmax_t maximumBytes = 65'535;
    static constexpr std::size_t maximumOutputs = 64;

    // Whether a live process with this id runs this program; yes when the process cannot be read.
    using RunsThisProgram =
        std::function<bool(pid_t pid, const std::string& executable, std::uint64_t startTicks)>;

    // An empty folder means no record file: nothing loads and every save fails.
    explicit QuietRecordFile(std::filesystem::path folder, RunsThisProgram runsThisProgram = {});

    // The application's record file in the data folder; throws support::DataFolderError without one.
    static QuietRecordFile standard();
    // $XDG_DATA_HOME/Velmor, or ~/.local/share/Velmor.
    static std::filesystem::path defaultFolder();
    // The default test: a live process whose start time (and executable, when known) match the writer's.
    static bool isLiveCopy(pid_t pid, const std::string& executable, std::uint64_t startTicks);

    std::vector<QuietedOutput> load() override;
    // Throws std::system_error when the file cannot be written, or is held by another live copy; the
    // caller's change then does not happen.
    void save(const std::vector<QuietedOutput>& records) override;

    // The file was written by another copy of this program that still runs.
    bool isHeldByAnotherCopy() const;

    const std::filesystem::path& path() const { return path_; }

  private:
    struct Contents {
        pid_t processID = 0;
        std::string executable;
        std::uint64_t startTicks = 0;
        std::vector<QuietedOutput> outputs;
    };
    std::optional<Contents> read() const;
    bool heldByAnotherCopy(const Contents& contents) const;

    std::filesystem::path folder_;
    std::filesystem::path path_;
    RunsThisProgram runsThisProgram_;
};

}  // namespace velmor::video::sound
