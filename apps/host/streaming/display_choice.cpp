/*
 * Decides which display a session shows, which displays its devices may choose from and how large
 * the video of a display is. Displays come in as a snapshot: DisplayMenu filters, cuts and orders
 * them and turns the survivors into protocol entries, and DisplayPick looks its choice up among
 * the same choosable displays, so a connected display outside that set gives way to the standard
 * one. What changes between calls is the pick, with its miss count and went-away mark, which
 * resolve() updates as it answers.
 */
#include "apps/host/streaming/display_choice.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kit/transport/core/transport_support.hpp"

namespace velmor::hoststreaming {

namespace {

// Tells a usable key from a blank one: an empty key and one of zeros both give false, and find()
// then goes by id.
bool hasNonZeroByte(const std::vector<std::uint8_t>& key) {
    return std::any_of(key.begin(), key.end(), [](std::uint8_t b) { return b != 0; });
}

// Nearest integer, halves away from zero, limited to [low, high].
std::int64_t roundedClamped(double value, std::int64_t low, std::int64_t high) {
    // Infinity goes to the limit on its side; NaN fails the comparison and gives low.
    if (!std::isfinite(value)) {
        return value > 0 ? high : low;
    }
    // The limits are tested while the value is still a double, because converting one that does
    // not fit the integer type is undefined.
    double r = std::round(value);
    if (r < static_cast<double>(low)) return low;
    if (r > static_cast<double>(high)) return high;
    return static_cast<std::int64_t>(r);
}

}  // namespace

protocol::DisplayOptions optionsOf(const std::optional<protocol::ConfigureDisplay>& request) {
    if (request && request->options) {
        return *request->options;
    }
    return protocol::DisplayOptions::standard();
}

// A pick with a key is matched by key alone, with no second try by id, so another monitor that has
// taken over the old id is not mistaken for it. The pointer returned points into `displays` and
// lasts only as long as that vector stays unchanged.
const MacDisplay* DisplayPick::find(const Picked& picked, const std::vector<MacDisplay>& displays) {
    if (hasNonZeroByte(picked.key)) {
        for (const auto& d : displays) {
            if (d.key == picked.key) return &d;
        }
        return nullptr;
    }
    for (const auto& d : displays) {
        if (d.id == picked.id) return &d;
    }
    return nullptr;
}

// Answers the id to show now and updates the pick on the way. A connected, choosable pick takes on
// its current id; a missing one is given one poll of grace; one that is connected but not
// choosable yields the standard display without counting as gone.
DisplayID DisplayPick::resolve(const std::vector<MacDisplay>& displays, std::optional<DisplayID> deviceDesktop,
                               DisplayID standard, bool isPoll) {
    if (!choice) {
        return standard;
    }
    auto candidates = DisplayMenu::choosable(displays, deviceDesktop, std::nullopt, DisplayMenu::limit);
    if (const auto* found = find(*choice, candidates)) {
        choice->id = found->id;
        wentAway = false;
        misses = 0;
        return found->id;
    }
    // Looked up again in the full list to tell a display that is gone from one that only mirrors
    // another, is too small or fell past the limit.
    if (!find(*choice, displays)) {
        int before = misses;
        misses += 1;
        // With misses at 0, a first poll that misses still answers the old id; the second finds
        // misses at 1, sets wentAway and answers the standard display. A call that is not a poll
        // gets no grace.
        if (before == 0 && isPoll && !wentAway) {
            return choice->id;
        }
        wentAway = true;
        return standard;
    }
    wentAway = false;
    misses = 0;
    return standard;
}

// This is not a plain query: it runs resolve() as a poll, so it can use up the one miss that is
// forgiven. It is true when the answer is an id absent from `displays`, as during that grace.
bool DisplayPick::missesOnce(const std::vector<MacDisplay>& displays, std::optional<DisplayID> deviceDesktop,
                             DisplayID standard) {
    if (!choice) {
        return false;
    }
    DisplayID id = resolve(displays, deviceDesktop, standard, true);
    return std::none_of(displays.begin(), displays.end(), [&](const MacDisplay& d) { return d.id == id; });
}

void DisplayPick::pick(DisplayID id, std::vector<std::uint8_t> key) {
    choice = Picked{id, std::move(key)};
    wentAway = false;
    misses = 0;
}

void DisplayPick::pickStandard() {
    choice.reset();
    wentAway = false;
    misses = 0;
}

const std::vector<std::uint8_t>& DisplayMenu::zeroKey() {
    static const std::vector<std::uint8_t> key(protocol::ListedDisplay::keyBytes, 0);
    return key;
}

// Sorts twice: first by who deserves a place when there are more than `limit`, then by the order
// to show. `shown` matters only to the first sort and to the mirror filter, so switching displays
// does not reorder a menu that fits. For A, B and main M with B shown, a limit of 2 keeps M and B,
// while a limit of 3 lists M, A, B.
std::vector<MacDisplay> DisplayMenu::choosable(const std::vector<MacDisplay>& displays,
                                               std::optional<DisplayID> deviceDesktop, std::optional<DisplayID> shown,
                                               std::size_t limit) {
    struct Candidate {
        const MacDisplay* display;
        int priority;
        std::size_t index;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const auto& d = displays[i];
        bool isShown = shown && d.id == *shown;
        if (!(isShown || !d.mirrorsAnother)) continue;
        // Written as a negated test so that a NaN size is dropped too.
        if (!(d.frame.width >= 1 && d.frame.height >= 1)) continue;
        int priority = 3;
        if (deviceDesktop && d.id == *deviceDesktop) {
            priority = 0;
        } else if (d.isMain) {
            priority = 1;
        } else if (isShown) {
            priority = 2;
        }
        candidates.push_back({&d, priority, i});
    }
    // Stable, so among equal priorities the displays that come first in the input survive the cut.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.priority < b.priority; });
    if (candidates.size() > limit) {
        candidates.resize(limit);
    }
    auto showingRank = [&](const Candidate& c) {
        if (deviceDesktop && c.display->id == *deviceDesktop) return 0;
        if (c.display->isMain) return 1;
        return 2;
    };
    std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        int ra = showingRank(a), rb = showingRank(b);
        return ra != rb ? ra < rb : a.index < b.index;
    });
    std::vector<MacDisplay> kept;
    kept.reserve(candidates.size());
    for (const auto& c : candidates) kept.push_back(*c.display);
    return kept;
}

protocol::ListedDisplay DisplayMenu::entry(const MacDisplay& display, bool isDevice) {
    protocol::ListedDisplay e;
    e.id = display.id;
    e.isMain = display.isMain;
    e.isDeviceDesktop = isDevice;
    e.x = static_cast<std::int32_t>(roundedClamped(display.frame.x, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max()));
    e.y = static_cast<std::int32_t>(roundedClamped(display.frame.y, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max()));
    e.widthPoints = static_cast<std::uint16_t>(roundedClamped(display.frame.width, 1, 65535));
    e.heightPoints = static_cast<std::uint16_t>(roundedClamped(display.frame.height, 1, 65535));
    // The device's own desktop goes out with a blank key and no name.
    if (isDevice) {
        e.key = zeroKey();
    } else {
        // A key of another length is replaced by the blank one, as the entry's key has a fixed
        // size.
        e.key = display.key.size() == protocol::ListedDisplay::keyBytes ? display.key : zeroKey();
        e.name = transport::truncatedToUTF8Bytes(display.name, protocol::ListedDisplay::nameBytes);
    }
    return e;
}

std::optional<protocol::DisplayList> DisplayMenu::list(const std::vector<MacDisplay>& displays, DisplayID shown,
                                                       std::optional<DisplayID> deviceDesktop, bool wentAway,
                                                       std::optional<Size> toMake) {
    // A desktop still to be made needs an entry of its own, so the real displays are then held to
    // 7 of the 8 places.
    auto chosen = choosable(displays, deviceDesktop, shown, toMake ? limit - 1 : limit);
    protocol::DisplayList result;
    // The placeholder stands to the right of the rightmost edge, level with the topmost one:
    // displays at x 0 and 1920, each 1920 wide, put it at x 3840. It keeps the default id 0, by
    // which sharedList() recognises it. Without a chosen display there are no finite edges to
    // place it by.
    if (toMake && !deviceDesktop && !chosen.empty()) {
        double maxX = -std::numeric_limits<double>::infinity();
        double minY = std::numeric_limits<double>::infinity();
        for (const auto& d : chosen) {
            maxX = std::max(maxX, d.frame.x + d.frame.width);
            minY = std::min(minY, d.frame.y);
        }
        MacDisplay placeholder;
        placeholder.frame = Rect{maxX, minY, toMake->width, toMake->height};
        result.displays.push_back(entry(placeholder, true));
    }
    for (const auto& d : chosen) {
        result.displays.push_back(entry(d, deviceDesktop && *deviceDesktop == d.id));
    }
    bool hasShown = std::any_of(result.displays.begin(), result.displays.end(),
                                [&](const protocol::ListedDisplay& e) { return e.id == shown; });
    // A list must contain the display it names as shown; otherwise there is no list at all.
    if (!hasShown) {
        return std::nullopt;
    }
    result.shownID = shown;
    result.shownWentAway = wentAway;
    result.switchedByAnotherDevice = false;
    return result;
}

protocol::DisplayList DisplayMenu::sharedList(const protocol::DisplayList& list) {
    protocol::DisplayList shared;
    for (const auto& e : list.displays) {
        // Id 0 marks the placeholder for a desktop that does not exist yet, so it is left out
        // here.
        if (e.id == 0) continue;
        auto copy = e;
        if (copy.isDeviceDesktop) {
            copy.isDeviceDesktop = false;
            copy.name = "Another device's desktop";
        }
        shared.displays.push_back(std::move(copy));
    }
    shared.shownID = list.shownID;
    shared.shownWentAway = list.shownWentAway;
    shared.switchedByAnotherDevice = list.switchedByAnotherDevice;
    return shared;
}

// Shrinks the display's pixels to fit the wanted size, keeping the proportions and never
// enlarging. Without a request, 3840×2160 against 1920×1200 gives factors 0.5 and about 0.56; the
// smaller wins and the video is 1920×1080.
DisplayGeometry::VideoSize DisplayGeometry::videoSize(video::DisplayPixelSize displayPixels,
                                                      const std::optional<protocol::ConfigureDisplay>& request) {
    double wantedWidth = 1920, wantedHeight = 1200;
    if (request) {
        double scale = request->scale == 0 ? 1.0 : request->scale;
        wantedWidth = request->widthPoints * scale;
        wantedHeight = request->heightPoints * scale;
    }
    // At least 2, so that a display without a mode (0×0) does not divide by zero; it ends up as
    // 64×64.
    double w = static_cast<double>(std::max<std::int64_t>(displayPixels.width, 2));
    double h = static_cast<double>(std::max<std::int64_t>(displayPixels.height, 2));
    double factor = std::min({1.0, wantedWidth / w, wantedHeight / h});
    // Rounds down to an even number, so 853.3 becomes 852, and never below 64, even if that
    // departs from the display's proportions.
    auto side = [](double value) {
        auto v = static_cast<std::int64_t>(std::floor(value));
        if (v < 64) return 64;
        v -= v % 2;
        return static_cast<int>(std::min<std::int64_t>(v, std::numeric_limits<int>::max() - 1));
    };
    return {side(w * factor), side(h * factor)};
}

}  // namespace velmor::hoststreaming
