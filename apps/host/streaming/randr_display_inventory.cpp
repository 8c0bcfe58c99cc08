/*
 * Reads the X server's displays, their names, sizes and power state, and the desktop's scale,
 * asking the server anew at each call. The public instance methods lock `mutex_` and then use the
 * one connection; the lookups by id walk the list from `read` or the RandR screen itself. The
 * static helpers parse EDID bytes and resource text without touching the connection. Missing data
 * leads to a fallback or an empty answer.
 */
#include "apps/host/streaming/randr_display_inventory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <openssl/evp.h>
#include <xcb/dpms.h>
#include <xcb/randr.h>

#include "apps/host/display/randr_screen.hpp"

namespace velmor::hoststreaming {

namespace {

std::vector<std::uint8_t> edidOf(const hostsystem::XConnection& x, xcb_randr_output_t output) {
    if (hostdisplay::isMonitorDisplay(output)) return {};  // a monitor of ours has no output to ask
    auto* c = x.raw();
    // Asks only for an existing atom, so a server that has never seen the name answers none and no
    // atom is created.
    auto atom = VELMOR_X_REPLY(c, xcb_intern_atom, c, 1, 4, "EDID");
    if (!atom || atom->atom == XCB_NONE) return {};
    // The length counts 4-byte units: 256 allows 1024 bytes, which is eight EDID blocks of 128.
    auto property = VELMOR_X_REPLY(c, xcb_randr_get_output_property, c, output, atom->atom, XCB_ATOM_ANY, 0, 256, 0, 0);
    if (!property || property->format != 8) return {};
    const auto* data = xcb_randr_get_output_property_data(property.get());
    int length = xcb_randr_get_output_property_data_length(property.get());
    return std::vector<std::uint8_t>(data, data + std::max(0, length));
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

RandRDisplayInventory::RandRDisplayInventory(const std::optional<std::string>& displayName)
    : x_(hostsystem::XConnection::open(displayName)) {
    // Asked once and kept: xcb shuts a connection down when a request for an extension the server
    // lacks is sent on it, so the DPMS calls below check this first.
    hasDPMS_ = x_->hasExtension("DPMS");
}

std::optional<std::string> RandRDisplayInventory::monitorName(const std::vector<std::uint8_t>& edid) {
    if (edid.size() < 128) return std::nullopt;
    // Visits the four 18-byte descriptors at 54, 72, 90 and 108; the last ends at 126, within the
    // 128 bytes checked above.
    for (std::size_t offset = 54; offset + 18 <= 126; offset += 18) {
        const auto* d = edid.data() + offset;
        if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0xFC) {
            std::string name;
            // The text takes bytes 5 to 17, so at most 13 characters, and ends early at a line
            // feed. Bytes outside printable ASCII are dropped, and a name left empty sends the
            // search on to the next descriptor.
            for (int i = 5; i < 18 && d[i] != 0x0A; ++i) {
                if (d[i] >= 0x20 && d[i] < 0x7F) name.push_back(static_cast<char>(d[i]));
            }
            while (!name.empty() && name.back() == ' ') name.pop_back();
            if (!name.empty()) return name;
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> RandRDisplayInventory::keyOf(const std::vector<std::uint8_t>& edid) {
    // Hashing nothing would give all displays without an EDID the same key. Displays with
    // identical EDIDs do share one.
    if (edid.empty()) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(edid.data(), edid.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 16) return {};
    return std::vector<std::uint8_t>(digest, digest + 16);
}

// The caller holds `mutex_`. The public methods call this rather than `displays()`, which would
// lock the non-recursive mutex a second time.
std::vector<MacDisplay> RandRDisplayInventory::read() {
    auto screen = hostdisplay::RandRScreen::read(*x_);
    if (!screen) return {};
    std::vector<MacDisplay> displays;
    for (const auto& shown : screen->displays()) {
        MacDisplay d;
        d.id = shown.output->id;
        auto edid = edidOf(*x_, d.id);
        d.key = keyOf(edid);
        d.name = monitorName(edid).value_or(shown.output->name);
        d.frame = Rect{static_cast<double>(shown.crtc->x), static_cast<double>(shown.crtc->y),
                       static_cast<double>(shown.crtc->width), static_cast<double>(shown.crtc->height)};
        d.isMain = shown.isPrimary;
        d.mirrorsAnother = shown.mirrorOf.has_value();
        displays.push_back(std::move(d));
    }
    return displays;
}

std::vector<MacDisplay> RandRDisplayInventory::displays() {
    std::lock_guard lock(mutex_);
    return read();
}

DisplayID RandRDisplayInventory::mainDisplay() {
    std::lock_guard lock(mutex_);
    auto displays = read();
    for (const auto& d : displays) {
        if (d.isMain) return d.id;
    }
    // Without a primary output the first display listed counts as main; 0 means there is none.
    return displays.empty() ? 0 : displays.front().id;
}

Rect RandRDisplayInventory::bounds(DisplayID display) {
    std::lock_guard lock(mutex_);
    for (const auto& d : read()) {
        if (d.id == display) return d.frame;
    }
    return {};
}

video::DisplayPixelSize RandRDisplayInventory::pixelSize(DisplayID display) {
    std::lock_guard lock(mutex_);
    auto screen = hostdisplay::RandRScreen::read(*x_);
    if (!screen) return {};
    const auto* o = screen->output(display);
    if (!o || !o->crtc) return {};
    const auto* crtc = screen->crtc(o->crtc);
    if (!crtc) return {};
    // The mode is preferred because the CRTC's rectangle is given after rotation: a 1920x1080 mode
    // turned by 90 degrees answers 1920x1080 here, while `bounds` gives 1080x1920. The rectangle
    // serves when no usable mode is found.
    if (const auto* mode = screen->mode(crtc->mode); mode && mode->width > 0 && mode->height > 0) {
        return {mode->width, mode->height};
    }
    return {crtc->width, crtc->height};
}

// DPMS has one power level for the whole X server, so the id is not used.
bool RandRDisplayInventory::isAsleep(DisplayID) {
    std::lock_guard lock(mutex_);
    if (!hasDPMS_) return false;
    auto* c = x_->raw();
    auto info = VELMOR_X_REPLY(c, xcb_dpms_info, c);
    // With DPMS switched off in the server the level is ignored; otherwise standby, suspend and
    // off all count as asleep.
    return info && info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
}

bool RandRDisplayInventory::isBuiltIn(DisplayID display) {
    std::lock_guard lock(mutex_);
    auto screen = hostdisplay::RandRScreen::read(*x_);
    if (!screen) return false;
    const auto* o = screen->output(display);
    return o && (startsWith(o->name, "eDP") || startsWith(o->name, "LVDS") || startsWith(o->name, "DSI"));
}

int RandRDisplayInventory::backingScaleOf(const std::string& resources) {
    constexpr std::string_view key = "Xft.dpi:";
    std::size_t at = 0;
    while (at < resources.size()) {
        auto end = resources.find('\n', at);
        // A last line without a newline runs to the end of the text; `at` then passes the size and
        // ends the loop.
        if (end == std::string::npos) end = resources.size();
        const std::string_view line(resources.data() + at, end - at);
        at = end + 1;
        if (!line.starts_with(key)) continue;
        // `strtod` needs terminated text, which a view into the middle of the resources is not; it
        // skips the blanks after the colon itself.
        const std::string value(line.substr(key.size()));
        char* rest = nullptr;
        const double dpi = std::strtod(value.c_str(), &rest);
        // Text without a number, zero, a negative value or NaN ends the search and gives 1; later
        // lines are not tried.
        if (rest == value.c_str() || !(dpi > 0)) break;
        // Rounds to the nearest whole scale: 120 dpi is 1.25 and gives 1, 144 is 1.5 and gives 2.
        // The lower bound lifts 40 dpi, which rounds to 0, to 1.
        return std::clamp(static_cast<int>(std::lround(dpi / 96.0)), 1, video::VirtualDisplaySpec::standardBackingScale);
    }
    return 1;
}

int RandRDisplayInventory::backingScale() {
    std::lock_guard lock(mutex_);
    auto* c = x_->raw();
    // Up to 65,536 units of 4 bytes, or 256 KiB, are read; a longer property is cut there.
    auto property = VELMOR_X_REPLY(c, xcb_get_property, c, 0, x_->root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING,
                                   0, 1 << 16);
    if (!property || property->format != 8) return backingScaleOf({});
    const auto* data = static_cast<const char*>(xcb_get_property_value(property.get()));
    // The property's value is not null-terminated, so its length is passed along.
    return backingScaleOf(std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(property.get()))));
}

void RandRDisplayInventory::declareUserActivity() {
    std::lock_guard lock(mutex_);
    auto* c = x_->raw();
    xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
    if (hasDPMS_) xcb_dpms_force_level(c, XCB_DPMS_DPMS_MODE_ON);
    // xcb only queues these requests; without the flush they could wait until a later call sends
    // them.
    xcb_flush(c);
}

}  // namespace velmor::hoststreaming
