/*
 * Answers questions about the displays from a fresh read of the X server's RandR state each time,
 * and carries a wanted arrangement back to it. apply() works out the whole new layout from one
 * snapshot before it sends anything, so a request it refuses leaves every CRTC, the screen size
 * and the primary as they were. It then grows the screen, sets the CRTCs, shrinks the screen and
 * names the primary. If one of those steps fails, restore() puts the snapshot back. Only apply()
 * takes the mutex; the queries hold no state between calls.
 */
#include "apps/host/display/randr_displays.hpp"

#include <algorithm>
#include <map>

#include "apps/host/display/randr_screen.hpp"
#include "apps/host/system/x11/x_permissions.hpp"

namespace velmor::hostdisplay {

namespace {

// Turns root-window coordinates into ones relative to the primary: with the primary at x 1920 and
// another display at x 0, they come out as 0 and -1920. With no primary lit the origin stays 0,0
// and the raw coordinates are returned.
std::vector<DisplayPlacement> placementsOf(const RandRScreen& screen) {
    const auto displays = screen.displays();
    std::int32_t originX = 0;
    std::int32_t originY = 0;
    for (const auto& d : displays) {
        if (d.isPrimary) {
            originX = d.crtc->x;
            originY = d.crtc->y;
        }
    }
    std::vector<DisplayPlacement> result;
    for (const auto& d : displays) {
        result.push_back({d.output->id, d.crtc->x - originX, d.crtc->y - originY, d.mirrorOf});
    }
    return result;
}

// Compares the lit area in pixels, not the mode's id or refresh rate. An unknown or dark display
// shows no spec.
bool showsSpec(const RandRScreen& screen, const VirtualDisplaySpec& spec, DisplayID display) {
    const auto* o = screen.output(display);
    if (!o || o->crtc == 0) {
        return false;
    }
    const auto* c = screen.crtc(o->crtc);
    if (!c || c->mode == 0) {
        return false;
    }
    return c->width == spec.widthPixels() && c->height == spec.heightPixels();
}

// Puts every CRTC, the screen size and the primary output back as the snapshot had them.
void restore(const hostsystem::XConnection& x, const RandRScreen& before) {
    // Read again because the failed change may have gone part of the way, and the CRTC requests
    // need the current configuration timestamp.
    auto now = RandRScreen::read(x);
    if (!now) {
        return;
    }
    const auto [nowWidth, nowHeight] = now->enabledExtent();
    // Large enough for the old and the present layout at once, since RandR refuses a CRTC that
    // reaches outside the screen and a screen size that cuts off a lit CRTC. The old size follows
    // once the CRTCs are back. Single failures are passed over, so as much as possible returns.
    setScreenSize(x, std::max({before.width, now->width, nowWidth}), std::max({before.height, now->height, nowHeight}));
    for (const auto& c : before.crtcs) {
        const auto* present = now->crtc(c.id);
        if (present && present->mode == c.mode && present->x == c.x && present->y == c.y &&
            present->width == c.width && present->height == c.height && present->outputs == c.outputs) {
            continue;
        }
        if (!present && isMonitorDisplay(c.id)) {
            continue;  // a monitor that went is not made again here
        }
        setCrtc(x, now->configTimestamp, c);
    }
    setScreenSize(x, before.width, before.height);
    if (now->primary != before.primary) {
        setPrimary(x, before.primary);
    }
}

}  // namespace

RandRDisplays::RandRDisplays(std::shared_ptr<hostsystem::XConnection> connection) : x_(std::move(connection)) {}

// A failed read gives an empty list, just as no lit display does; hasGone() tells a lost
// connection apart.
std::vector<DisplayID> RandRDisplays::onlineDisplays() {
    auto screen = RandRScreen::read(*x_);
    std::vector<DisplayID> ids;
    if (screen) {
        for (const auto* o : screen->online()) {
            ids.push_back(o->id);
        }
    }
    return ids;
}

std::vector<DisplayPlacement> RandRDisplays::current() {
    auto screen = RandRScreen::read(*x_);
    return screen ? placementsOf(*screen) : std::vector<DisplayPlacement>{};
}

bool RandRDisplays::isOnline(DisplayID display) {
    auto screen = RandRScreen::read(*x_);
    if (!screen) {
        return false;
    }
    const auto online = screen->online();
    return std::any_of(online.begin(), online.end(), [display](const RandROutput* o) { return o->id == display; });
}

bool RandRDisplays::isShowing(const VirtualDisplaySpec& spec, DisplayID display) {
    auto screen = RandRScreen::read(*x_);
    return screen && showsSpec(*screen, spec, display);
}

bool RandRDisplays::hasGone() {
    if (!x_->hasFailed()) return false;
    hostsystem::noteXServerGone();
    return true;
}

// The primary counts only while it is lit: one set on a dark output gives nothing, as does no
// primary at all.
std::optional<DisplayID> RandRDisplays::mainDisplay() {
    auto screen = RandRScreen::read(*x_);
    if (!screen || screen->primary == 0) {
        return std::nullopt;
    }
    const auto online = screen->online();
    if (std::none_of(online.begin(), online.end(), [&](const RandROutput* o) { return o->id == screen->primary; })) {
        return std::nullopt;
    }
    return screen->primary;
}

bool RandRDisplays::apply(const std::vector<DisplayPlacement>& placements, std::optional<DisplayID> sizing,
                          std::optional<VirtualDisplaySpec> spec) {
    std::lock_guard guard(applying_);
    ServerGrab grab(*x_);
    // CRTCs with the pointer's panning stay put: it comes off for the change and goes back on after it.
    clearPointerAreas(*x_);
    // Declared after the grab, so its destructor runs before the grab's on every way out, the
    // early refusals included, and after restore() when a step failed.
    struct RefitPointerAreas {
        const hostsystem::XConnection& x;
        ~RefitPointerAreas() { fitPointerAreas(x); }
    } refit{*x_};
    auto before = RandRScreen::read(*x_);
    if (!before) {
        return false;
    }
    // The configuration wanted for each online output's CRTC.
    std::map<xcb_randr_output_t, RandRCrtc> wanted;
    // Starts from what is lit now, so an online display that the placements leave out keeps its
    // present position and size.
    for (const auto* o : before->online()) {
        wanted[o->id] = *before->crtc(o->crtc);
    }
    if (sizing && spec && !showsSpec(*before, *spec, *sizing)) {
        auto it = wanted.find(*sizing);
        if (it == wanted.end()) {
            return false;
        }
        if (isMonitorDisplay(*sizing)) {
            // A monitor takes any size.
            it->second.width = static_cast<std::uint16_t>(spec->widthPixels());
            it->second.height = static_cast<std::uint16_t>(spec->heightPixels());
        }
        const auto* output = before->output(*sizing);
        const RandRMode* sharp = nullptr;
        // The first listed mode with exactly these pixels wins. An output cannot be given a size
        // it has no mode for, so without a match the whole request is refused.
        for (auto id : output->modes) {
            const auto* m = before->mode(id);
            if (m && m->width == spec->widthPixels() && m->height == spec->heightPixels()) {
                sharp = m;
                break;
            }
        }
        if (!isMonitorDisplay(*sizing)) {
            if (!sharp) {
                return false;
            }
            it->second.mode = sharp->id;
            it->second.width = sharp->width;
            it->second.height = sharp->height;
        }
    }
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    // Lets the first placement seed the minimum. Starting from 0 instead would leave a gap when
    // all positions are positive: a lone display at x 100 has to land at 0.
    bool any = false;
    for (const auto& p : placements) {
        if (!wanted.contains(p.id)) {
            return false;
        }
        if (!p.mirrorOf) {
            minX = any ? std::min<std::int64_t>(minX, p.x) : p.x;
            minY = any ? std::min<std::int64_t>(minY, p.y) : p.y;
            any = true;
        }
    }
    // Shifts the layout so that its top left corner is the screen's 0,0, as the screen has no
    // negative part. With the main display at 0 and another at -1920, minX is -1920 and they go to
    // 1920 and 0. CRTC positions are signed 16-bit, hence the limit of 32767.
    for (const auto& p : placements) {
        if (!p.mirrorOf) {
            const auto x = p.x - minX;
            const auto y = p.y - minY;
            if (x > 32767 || y > 32767) {
                return false;
            }
            wanted[p.id].x = static_cast<std::int16_t>(x);
            wanted[p.id].y = static_cast<std::int16_t>(y);
        }
    }
    // A pass of its own, because a mirror may stand before its master in the list and must take
    // the master's shifted position. It keeps its own mode and size.
    for (const auto& p : placements) {
        if (p.mirrorOf) {
            auto master = wanted.find(*p.mirrorOf);
            if (master == wanted.end()) {
                return false;
            }
            wanted[p.id].x = master->second.x;
            wanted[p.id].y = master->second.y;
        }
    }
    // The screen must reach the farthest right and bottom edge: 1920x1080 at 0,0 with 1280x800 at
    // 1920,0 needs 3200x1080.
    int width = 1;
    int height = 1;
    for (const auto& [id, c] : wanted) {
        width = std::max(width, c.x + c.width);
        height = std::max(height, c.y + c.height);
    }
    // CRTCs of outputs not online (none here normally) keep their place too.
    for (const auto& c : before->crtcs) {
        if (c.mode != 0 && std::none_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.second.id == c.id; })) {
            width = std::max(width, c.x + c.width);
            height = std::max(height, c.y + c.height);
        }
    }
    if (width > 32767 || height > 32767) {
        return false;
    }
    // Uses the caller's coordinates, before the shift: the display asked for at 0,0 becomes the
    // main one. When none is there, the primary stays as it is.
    std::optional<xcb_randr_output_t> primary;
    for (const auto& p : placements) {
        if (!p.mirrorOf && p.x == 0 && p.y == 0) {
            primary = p.id;
            break;
        }
    }

    bool ok = true;
    // Never smaller than the present screen, so CRTCs not yet moved still fit. Going from 3200 to
    // 1920 wide keeps 3200 until they are set and shrinks afterwards; going from 1920 to 3200
    // grows here and needs no second step.
    const auto growWidth = static_cast<std::uint16_t>(std::max<int>(before->width, width));
    const auto growHeight = static_cast<std::uint16_t>(std::max<int>(before->height, height));
    if (growWidth != before->width || growHeight != before->height) {
        ok = setScreenSize(*x_, growWidth, growHeight);
    }
    for (const auto& [id, c] : wanted) {
        if (!ok) {
            break;
        }
        // Each wanted CRTC was copied from this snapshot, so the lookup finds it. Displays that do
        // not change are not set again.
        const auto* was = before->crtc(c.id);
        if (was->x == c.x && was->y == c.y && was->mode == c.mode && was->width == c.width && was->height == c.height) {
            continue;
        }
        ok = setCrtc(*x_, before->configTimestamp, c);
    }
    if (ok && (width != growWidth || height != growHeight)) {
        ok = setScreenSize(*x_, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
    }
    if (ok && primary && *primary != before->primary) {
        ok = setPrimary(*x_, *primary);
    }
    if (!ok) {
        log_.warning("the display arrangement could not be changed; putting the previous one back");
        restore(*x_, *before);
    }
    return ok;
}

}  // namespace velmor::hostdisplay
