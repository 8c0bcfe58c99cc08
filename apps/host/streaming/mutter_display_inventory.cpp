/*
 * Answers the session's questions about displays from a fresh read of the compositor's state at
 * each call, so two calls in a row may see different arrangements. `mainDisplay` and `bounds`
 * search the list that `displaysOf` builds, while `pixelSize` and `isBuiltIn` go from the id to
 * its connector. A failed read gives an empty answer, not an error.
 */
#include "apps/host/streaming/mutter_display_inventory.hpp"

namespace velmor::hoststreaming {

using hostdisplay::MutterDisplayState;
using hostdisplay::mutterConnectorOf;

std::vector<MacDisplay> MutterDisplayInventory::displaysOf(const MutterDisplayState& state) {
    const auto placements = hostdisplay::MutterDisplays::placements(state);
    const auto lit = state.lit();
    std::vector<MacDisplay> out;
    // Entry i of both lists is taken as the same monitor; the double bound stops at the shorter
    // one.
    for (std::size_t i = 0; i < lit.size() && i < placements.size(); ++i) {
        const auto* logical = state.logicalOf(lit[i]);
        const auto [width, height] = state.sizeOf(*logical);
        MacDisplay d;
        d.id = placements[i].id;
        d.name = state.monitor(lit[i])->product;
        d.frame = Rect{static_cast<double>(placements[i].x), static_cast<double>(placements[i].y),
                       static_cast<double>(width), static_cast<double>(height)};
        // Monitors sharing the primary logical monitor all see `primary` set; the mirror test
        // leaves only the one that mirrors no other.
        d.isMain = logical->primary && !placements[i].mirrorOf;
        d.mirrorsAnother = placements[i].mirrorOf.has_value();
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<MacDisplay> MutterDisplayInventory::displays() {
    auto state = config_.read();
    return state ? displaysOf(*state) : std::vector<MacDisplay>{};
}

DisplayID MutterDisplayInventory::mainDisplay() {
    for (const auto& d : displays()) {
        if (d.isMain) return d.id;
    }
    // Zero means no main display; the first display is not taken instead.
    return 0;
}

Rect MutterDisplayInventory::bounds(DisplayID display) {
    for (const auto& d : displays()) {
        if (d.id == display) return d.frame;
    }
    return {};
}

video::DisplayPixelSize MutterDisplayInventory::pixelSize(DisplayID display) {
    auto state = config_.read();
    if (!state) return {};
    auto connector = mutterConnectorOf(*state, display);
    // The size comes from the current mode, not from the logical frame that `bounds` returns.
    const auto* mode = connector ? state->monitor(*connector)->current() : nullptr;
    return mode ? video::DisplayPixelSize{mode->width, mode->height} : video::DisplayPixelSize{};
}

bool MutterDisplayInventory::isBuiltIn(DisplayID display) {
    auto state = config_.read();
    auto connector = state ? mutterConnectorOf(*state, display) : std::nullopt;
    if (!connector) return false;
    // Matches the start of the connector's name, case included: "eDP-1" is built in, "DP-1" is
    // not.
    for (const char* prefix : {"eDP", "LVDS", "DSI"}) {
        if (connector->starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace velmor::hoststreaming
