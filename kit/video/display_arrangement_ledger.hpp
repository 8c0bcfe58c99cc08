#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmor::video {

// One display's place in the desktop's global display space; also the record form of a saved
// arrangement on disk.
struct DisplayPlacement {
    std::uint32_t id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<std::uint32_t> mirrorOf;

    bool operator==(const DisplayPlacement&) const = default;

    // A JSON object with "id", "x", "y" and, only when present, "mirrorOf".
    std::string recordJSON() const;
    // Reads one record; nothing when "id", "x" or "y" is missing or out of range. Unknown keys are
    // ignored and a null "mirrorOf" reads as absent.
    static std::optional<DisplayPlacement> fromRecordJSON(const std::string& text);
};

// Remembers the owner's display arrangement from before the first virtual display was added, and
// computes the arrangement to show a virtual display as main and the one that puts things back.
class ArrangementLedger {
  public:
    ArrangementLedger() = default;
    explicit ArrangementLedger(std::optional<std::vector<DisplayPlacement>> saved)
        : saved_(std::move(saved)) {}

    // Keeps the first arrangement it is given (without the virtual display); later calls do nothing.
    void save(const std::vector<DisplayPlacement>& current, std::uint32_t virtualID);

    std::vector<DisplayPlacement> withMain(std::uint32_t virtualID, std::int32_t widthPoints, bool isMirrored,
                                           const std::optional<std::set<std::uint32_t>>& online) const;

    // Empty when nothing is saved or the saved main display is offline.
    std::vector<DisplayPlacement> restoration(const std::set<std::uint32_t>& online) const;

    void clear() { saved_.reset(); }
    const std::optional<std::vector<DisplayPlacement>>& saved() const { return saved_; }

    bool operator==(const ArrangementLedger&) const = default;

  private:
    std::optional<std::vector<DisplayPlacement>> saved_;
};

}  // namespace velmor::video
