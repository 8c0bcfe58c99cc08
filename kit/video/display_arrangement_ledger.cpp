/*
 * Turns display placements into JSON records and back, and computes desktop arrangements around a
 * virtual display. The ledger keeps one saved arrangement as its only state: save fills it, and
 * withMain and restoration read it without changing it. Both work on copies limited to online
 * displays, so the same saved arrangement can answer again when displays come and go.
 */
#include "kit/video/display_arrangement_ledger.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

namespace velmor::video {

namespace {

// Range-checks before narrowing, so a value that does not fit reads as absent instead of wrapping.
// For a uint32, 4294967296 fails the upper bound and -1 the lower; 5.0 is no integer to the parser
// and fails too.
template <typename T>
std::optional<T> integerField(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    // The parser stores non-negative integers as unsigned, and those above the int64 maximum would
    // turn negative if read as int64.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return std::nullopt;
        }
        return static_cast<T>(v);
    }
    auto v = it->get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(v);
}

}  // namespace

std::string DisplayPlacement::recordJSON() const {
    nlohmann::json object{{"id", id}, {"x", x}, {"y", y}};
    if (mirrorOf) {
        object["mirrorOf"] = *mirrorOf;
    }
    return object.dump();
}

std::optional<DisplayPlacement> DisplayPlacement::fromRecordJSON(const std::string& text) {
    // The false argument makes malformed text come back as a discarded value instead of an
    // exception.
    auto object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        return std::nullopt;
    }
    auto id = integerField<std::uint32_t>(object, "id");
    auto x = integerField<std::int32_t>(object, "x");
    auto y = integerField<std::int32_t>(object, "y");
    if (!id || !x || !y) {
        return std::nullopt;
    }
    DisplayPlacement placement{*id, *x, *y, std::nullopt};
    // A "mirrorOf" that is present but unusable rejects the whole record, rather than turning a
    // mirror into a display of its own.
    auto mirror = object.find("mirrorOf");
    if (mirror != object.end() && !mirror->is_null()) {
        auto target = integerField<std::uint32_t>(object, "mirrorOf");
        if (!target) {
            return std::nullopt;
        }
        placement.mirrorOf = target;
    }
    return placement;
}

void ArrangementLedger::save(const std::vector<DisplayPlacement>& current, std::uint32_t virtualID) {
    // An empty saved list still counts as saved; only clear() makes room for a new arrangement.
    if (saved_) {
        return;
    }
    std::vector<DisplayPlacement> kept;
    std::copy_if(current.begin(), current.end(), std::back_inserter(kept),
                 [&](const DisplayPlacement& p) { return p.id != virtualID; });
    saved_ = std::move(kept);
}

// Puts the virtual display at the origin and slides the others right as a block, keeping their y
// and relative x. With displays at x -1920 and 0 and a width of 1000, the shift is 2920 and they
// land at 1000 and 2920.
std::vector<DisplayPlacement> ArrangementLedger::withMain(
    std::uint32_t virtualID, std::int32_t widthPoints, bool isMirrored,
    const std::optional<std::set<std::uint32_t>>& online) const {
    std::vector<DisplayPlacement> kept;
    if (saved_) {
        for (const auto& p : *saved_) {
            if (!online || online->contains(p.id)) {
                kept.push_back(p);
                // A mirror of a display that is gone is a display of its own again, so it counts when
                // finding the leftmost one (else it lands over the virtual display).
                if (online && p.mirrorOf && !online->contains(*p.mirrorOf)) {
                    kept.back().mirrorOf.reset();
                }
            }
        }
    }
    std::int64_t leftmost = 0;
    bool found = false;
    for (const auto& p : kept) {
        // Without the found flag, a leftmost display at a positive x would lose to the initial 0.
        if (!p.mirrorOf && (!found || p.x < leftmost)) {
            leftmost = p.x;
            found = true;
        }
    }
    // Computed in 64 bits because subtracting a very negative x could overflow 32; the sum is
    // clamped back below.
    const std::int64_t shift = static_cast<std::int64_t>(widthPoints) - leftmost;

    std::vector<DisplayPlacement> result;
    result.reserve(kept.size() + 1);
    result.push_back({virtualID, 0, 0, std::nullopt});
    for (auto p : kept) {
        p.x = static_cast<std::int32_t>(std::clamp<std::int64_t>(
            p.x + shift, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
        if (isMirrored) {
            p.mirrorOf = virtualID;
        }
        result.push_back(p);
    }
    return result;
}

std::vector<DisplayPlacement> ArrangementLedger::restoration(const std::set<std::uint32_t>& online) const {
    if (!saved_) {
        return {};
    }
    // The saved main is the unmirrored display at the origin. Without one there is no restoration
    // either.
    auto main = std::find_if(saved_->begin(), saved_->end(),
                             [](const DisplayPlacement& p) { return p.x == 0 && p.y == 0 && !p.mirrorOf; });
    if (main == saved_->end() || !online.contains(main->id)) {
        return {};
    }
    std::vector<DisplayPlacement> result;
    for (auto p : *saved_) {
        if (!online.contains(p.id)) {
            continue;
        }
        if (p.mirrorOf && !online.contains(*p.mirrorOf)) {
            p.mirrorOf.reset();
        }
        result.push_back(p);
    }
    return result;
}

}  // namespace velmor::video
