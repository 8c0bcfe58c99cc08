#pragma once
// The record of the arrangement to put back, kept on disk from the first arrangement of a device's display
// until the tear-down, so that the next start (or the restore watchdog) can put this computer's displays
// back after a crash. A record of another live copy of the program is neither used, overwritten nor deleted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kit/video/display_arrangement_ledger.hpp"

namespace velmor::hostdisplay {

using video::DisplayPlacement;

class ArrangementRecordKeeping {
  public:
    virtual ~ArrangementRecordKeeping() = default;
    // The placements a crashed run left, or nothing.
    virtual std::optional<std::vector<DisplayPlacement>> load() = 0;
    virtual void save(const std::vector<DisplayPlacement>& placements) = 0;
    virtual void clear() = 0;
};

// The writer of a record: process id, executable and start time (a reused process id is no live copy).
struct RecordWriter {
    pid_t processID = 0;
    std::string executable;
    std::uint64_t startTicks = 0;
};

// True when the writer is another copy of this program that still runs. A process that exists but cannot be
// inspected counts as a live copy.
bool isAnotherLiveCopy(const RecordWriter& writer);

class ArrangementRecordFile : public ArrangementRecordKeeping {
  public:
    static constexpr const char* fileName = "display-arrangement.json";
    static constexpr std::uintmax_t maximumBytes = 65535;

    struct Record {
        RecordWriter writer;
        std::vector<DisplayPlacement> placements;
    };

    // `path` nothing: no data folder, every operation does nothing.
    explicit ArrangementRecordFile(std::optional<std::filesystem::path> path,
                                   std::function<bool(const RecordWriter&)> anotherLiveCopy = isAnotherLiveCopy);
    // dataFolder()/"display-arrangement.json".
    static ArrangementRecordFile standard();

    std::optional<std::vector<DisplayPlacement>> load() override;
    void save(const std::vector<DisplayPlacement>& placements) override;
    void clear() override;

    // The record as stored; nothing when absent, not a private regular file, too large or malformed.
    std::optional<Record> read() const;
    static std::string encode(const Record& record);
    static std::optional<Record> decode(const std::string& text);

    const std::optional<std::filesystem::path>& path() const { return path_; }

  private:
    bool belongsToAnotherLiveCopy(const std::optional<Record>& record) const;

    std::optional<std::filesystem::path> path_;
    std::function<bool(const RecordWriter&)> anotherLiveCopy_;
};

}  // namespace velmor::hostdisplay
