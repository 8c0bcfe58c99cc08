/*
 * Reads the X screen's RandR state into one snapshot and sends the requests that change it. A read
 * takes the server's own outputs and CRTCs first, then adds the monitors of ours, each recast as
 * an output and a CRTC under one tagged id. Lookups, mirroring and extent work on that snapshot
 * alone, while the setters choose by the tag bit between a CRTC or output request and a monitor
 * request. A snapshot does not follow later changes, so callers read again before relying on its
 * config timestamp or geometry.
 */
#include "apps/host/display/randr_screen.hpp"

#include <algorithm>
#include <map>

#include <sys/uio.h>
#include <xcb/xcbext.h>

namespace velmor::hostdisplay {

using hostsystem::XReply;

namespace {

constexpr std::string_view monitorPrefix = "velmor-";

struct MonitorInfo {
    RandRCrtc geometry;
    std::string name;
    bool primary = false;
};

// The monitors of ours (no output, a name of our prefix) on the screen; empty on a server without RandR 1.5.
std::vector<MonitorInfo> ourMonitors(const hostsystem::XConnection& x) {
    auto* c = x.raw();
    XReply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x.root(), 1), nullptr));
    std::vector<MonitorInfo> result;
    if (!reply) {
        return result;
    }
    // The name requests all go out before the first answer is awaited, so the names cost about one
    // round trip rather than one per monitor.
    std::vector<std::pair<xcb_randr_monitor_info_t, xcb_get_atom_name_cookie_t>> candidates;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        if (it.data->nOutput == 0) {
            candidates.emplace_back(*it.data, xcb_get_atom_name(c, it.data->name));
        }
    }
    for (const auto& [info, cookie] : candidates) {
        XReply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c, cookie, nullptr));
        if (!name) {
            continue;
        }
        const std::string_view text(xcb_get_atom_name_name(name.get()),
                                    static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
        if (!text.starts_with(monitorPrefix)) {
            continue;
        }
        // The id stands in for the CRTC, its mode and its single output alike: atom 0x1a5 becomes
        // 0x800001a5 in all three. The non-zero mode is what makes online() and enabledExtent()
        // count the monitor as lit.
        const auto id = monitorDisplay(info.name);
        result.push_back({RandRCrtc{id, info.x, info.y, info.width, info.height, id, XCB_RANDR_ROTATION_ROTATE_0, {id}},
                          std::string(text), info.primary != 0});
    }
    return result;
}

std::optional<MonitorInfo> ourMonitor(const hostsystem::XConnection& x, std::uint32_t id) {
    for (auto& m : ourMonitors(x)) {
        if (m.geometry.id == id) {
            return m;
        }
    }
    return std::nullopt;
}

// Our monitors as outputs and CRTCs of their own; a primary one is the screen's primary display.
void readMonitors(const hostsystem::XConnection& x, RandRScreen& screen) {
    for (auto& m : ourMonitors(x)) {
        const auto id = m.geometry.id;
        screen.outputs.push_back(RandROutput{id, std::move(m.name), id, {id}, {}});
        screen.crtcs.push_back(std::move(m.geometry));
        if (m.primary) {
            screen.primary = id;
        }
    }
}

}  // namespace

std::optional<RandRScreen> RandRScreen::read(const hostsystem::XConnection& x) {
    auto* c = x.raw();
    XReply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, x.root()), nullptr));
    XReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, x.root()), nullptr));
    XReply<xcb_randr_get_output_primary_reply_t> primary(
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, x.root()), nullptr));
    if (!resources || !geometry || !primary) {
        return std::nullopt;
    }
    RandRScreen screen;
    screen.configTimestamp = resources->config_timestamp;
    screen.width = geometry->width;
    screen.height = geometry->height;
    screen.primary = primary->output;

    const auto* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    const auto* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(resources.get()));
    // Mode names lie end to end with no separator, so each start is the sum of the lengths before
    // it: "1920x1080" at 0, "1280x720" at 9, the next at 17.
    std::size_t offset = 0;
    for (int i = 0; i < modeCount; ++i) {
        screen.modes.push_back({modes[i].id, modes[i].width, modes[i].height, std::string(names + offset, modes[i].name_len)});
        offset += modes[i].name_len;
    }

    const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    const int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcCookies;
    for (int i = 0; i < crtcCount; ++i) {
        crtcCookies.push_back(xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp));
    }
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    std::vector<xcb_randr_get_output_info_cookie_t> outputCookies;
    for (int i = 0; i < outputCount; ++i) {
        outputCookies.push_back(xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp));
    }
    // A failed reply only clears this flag and the loops go on, because a reply left uncollected
    // would stay queued in libxcb.
    bool complete = true;
    for (int i = 0; i < crtcCount; ++i) {
        XReply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(c, crtcCookies[i], nullptr));
        if (!info) {
            complete = false;
            continue;
        }
        RandRCrtc crtc{crtcs[i], info->x, info->y, info->width, info->height, info->mode, info->rotation, {}};
        const auto* list = xcb_randr_get_crtc_info_outputs(info.get());
        crtc.outputs.assign(list, list + xcb_randr_get_crtc_info_outputs_length(info.get()));
        screen.crtcs.push_back(std::move(crtc));
    }
    for (int i = 0; i < outputCount; ++i) {
        XReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(c, outputCookies[i], nullptr));
        if (!info) {
            complete = false;
            continue;
        }
        RandROutput output;
        output.id = outputs[i];
        output.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                           xcb_randr_get_output_info_name_length(info.get()));
        output.crtc = info->crtc;
        const auto* possible = xcb_randr_get_output_info_crtcs(info.get());
        output.crtcs.assign(possible, possible + xcb_randr_get_output_info_crtcs_length(info.get()));
        const auto* outputModes = xcb_randr_get_output_info_modes(info.get());
        output.modes.assign(outputModes, outputModes + xcb_randr_get_output_info_modes_length(info.get()));
        screen.outputs.push_back(std::move(output));
    }
    // A snapshot missing a CRTC could give too small an extent and so a wrong screen size; a
    // partial read therefore counts as none.
    if (!complete) {
        return std::nullopt;
    }
    readMonitors(x, screen);
    return screen;
}

const RandRCrtc* RandRScreen::crtc(xcb_randr_crtc_t id) const {
    auto it = std::find_if(crtcs.begin(), crtcs.end(), [id](const RandRCrtc& c) { return c.id == id; });
    return it == crtcs.end() ? nullptr : &*it;
}

const RandROutput* RandRScreen::output(xcb_randr_output_t id) const {
    auto it = std::find_if(outputs.begin(), outputs.end(), [id](const RandROutput& o) { return o.id == id; });
    return it == outputs.end() ? nullptr : &*it;
}

// Null also for a monitor of ours, whose CRTC carries its display id as mode, so a lit CRTC does
// not guarantee an entry here.
const RandRMode* RandRScreen::mode(xcb_randr_mode_t id) const {
    auto it = std::find_if(modes.begin(), modes.end(), [id](const RandRMode& m) { return m.id == id; });
    return it == modes.end() ? nullptr : &*it;
}

// An output whose CRTC is absent from the snapshot is left out too, so for each output returned
// crtc(o->crtc) is not null, which displays() relies on.
std::vector<const RandROutput*> RandRScreen::online() const {
    std::vector<const RandROutput*> result;
    for (const auto& o : outputs) {
        if (o.crtc == 0) {
            continue;
        }
        if (const auto* c = crtc(o.crtc); c && c->mode != 0) {
            result.push_back(&o);
        }
    }
    return result;
}

std::vector<RandRDisplay> RandRScreen::displays() const {
    std::vector<RandRDisplay> result;
    for (const auto* o : online()) result.push_back({o, crtc(o->crtc), o->id == primary, std::nullopt});
    // The display the others at its origin mirror, by origin.
    std::map<std::pair<int, int>, const RandRDisplay*> mirrored;
    // The first pass settles one master for each origin, keeping pointers into result, and the
    // second marks the rest. Adding to result in between could leave those pointers dangling.
    for (const auto& d : result) {
        auto& master = mirrored[{d.crtc->x, d.crtc->y}];
        const auto area = [](const RandRDisplay& of) { return int(of.crtc->width) * of.crtc->height; };
        // A primary takes the place and keeps it; otherwise a strictly larger area is needed, so
        // the first of equals stays. At one origin, a 1920x1080 display gives way to a 1280x720
        // primary but beats a 1280x720 one that is not primary (2073600 against 921600 pixels).
        if (!master || (!master->isPrimary && (d.isPrimary || area(d) > area(*master)))) master = &d;
    }
    for (auto& d : result) {
        const auto* master = mirrored[{d.crtc->x, d.crtc->y}];
        if (master != &d) d.mirrorOf = master->output->id;
    }
    return result;
}

std::vector<std::uint32_t> RandRScreen::monitors() const {
    std::vector<std::uint32_t> ids;
    for (const auto& c : crtcs) {
        if (isMonitorDisplay(c.id)) {
            ids.push_back(c.id);
        }
    }
    return ids;
}

std::pair<std::uint16_t, std::uint16_t> RandRScreen::enabledExtent() const {
    int width = 0;
    int height = 0;
    for (const auto& c : crtcs) {
        // The extent is the furthest right and bottom edge, measured from the origin: 1920x1080 at
        // 0,0 beside 1280x720 at 1920,0 gives 3200x1080. The sums are held as int since a position
        // plus a size can pass 16 bits.
        if (c.mode != 0) {
            width = std::max(width, c.x + c.width);
            height = std::max(height, c.y + c.height);
        }
    }
    // With nothing lit the edges are 0 and become 1, as a screen cannot have a size of zero; the
    // top is the largest signed 16-bit coordinate.
    return {static_cast<std::uint16_t>(std::clamp(width, 1, 32767)), static_cast<std::uint16_t>(std::clamp(height, 1, 32767))};
}

bool hasRandR12(const hostsystem::XConnection& x) {
    // Checked first because libxcb shuts the connection down when a request is sent for an
    // extension the server lacks.
    if (!x.hasExtension("RANDR")) {
        return false;
    }
    XReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(x.raw(), xcb_randr_query_version(x.raw(), 1, 5), nullptr));
    return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
}

// The server refuses a size that would cut off an active CRTC, so the screen has to grow before
// CRTCs are placed further out and shrink after they have moved in.
bool setScreenSize(const hostsystem::XConnection& x, std::uint16_t width, std::uint16_t height) {
    // Millimetres at 96 pixels per inch: the dummy outputs have no physical size.
    const auto mmWidth = static_cast<std::uint32_t>(width * 25.4 / 96.0 + 0.5);
    const auto mmHeight = static_cast<std::uint32_t>(height * 25.4 / 96.0 + 0.5);
    return x.check(xcb_randr_set_screen_size_checked(x.raw(), x.root(), width, height, mmWidth, mmHeight)) == 0;
}

void shrinkToEnabled(const hostsystem::XConnection& x) {
    if (auto screen = RandRScreen::read(x)) {
        const auto [w, h] = screen->enabledExtent();
        if (w != screen->width || h != screen->height) {
            setScreenSize(x, w, h);
        }
    }
}

bool setCrtc(const hostsystem::XConnection& x, xcb_timestamp_t configTimestamp, const RandRCrtc& config) {
    if (isMonitorDisplay(config.id)) {
        // A monitor is only moved or sized here; the provider that made it removes it.
        auto now = ourMonitor(x, config.id);
        // The primary flag is read back from the server because RandRCrtc has none, and it would
        // otherwise be lost. A monitor that has gone is not made again: the result is false, as
        // for mode 0.
        return config.mode != 0 && now && setMonitor(x, monitorAtom(config.id), config, now->primary);
    }
    XReply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
        x.raw(),
        xcb_randr_set_crtc_config(x.raw(), config.id, XCB_CURRENT_TIME, configTimestamp, config.x, config.y,
                                  config.mode, config.mode ? config.rotation : std::uint16_t(XCB_RANDR_ROTATION_ROTATE_0),
                                  static_cast<std::uint32_t>(config.outputs.size()), config.outputs.data()),
        nullptr));
    // A reply can still carry a refusal, for example over a config timestamp that is out of date,
    // so its status decides.
    return reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

bool setPrimary(const hostsystem::XConnection& x, xcb_randr_output_t output) {
    // A primary monitor of ours comes before every output's in the server's list: it gives up the place
    // whenever another display becomes the primary one.
    bool ok = true;
    for (const auto& m : ourMonitors(x)) {
        if (m.geometry.id != output && m.primary) {
            // The call comes before ok in the condition so that one failure does not skip the
            // monitors after it.
            ok = setMonitor(x, monitorAtom(m.geometry.id), m.geometry, false) && ok;
        }
    }
    if (isMonitorDisplay(output)) {
        // No output stays primary beside it: programs that read only outputs' primary then take no other
        // display for the main one, and the server lists the monitor alone as primary.
        auto now = ourMonitor(x, output);
        // The order matters: the output's primary is cleared only once the monitor holds the flag,
        // so a failure before that leaves it as it was. A monitor already primary is not set
        // again, which would delete and re-add it.
        return ok && now && (now->primary || setMonitor(x, monitorAtom(output), now->geometry, true)) &&
               x.check(xcb_randr_set_output_primary_checked(x.raw(), x.root(), XCB_NONE)) == 0;
    }
    return ok && x.check(xcb_randr_set_output_primary_checked(x.raw(), x.root(), output)) == 0;
}

bool setMonitor(const hostsystem::XConnection& x, xcb_atom_t name, const RandRCrtc& geometry, bool primary) {
    xcb_randr_monitor_info_t info{};
    info.name = name;
    info.primary = primary ? 1 : 0;
    info.automatic = 0;
    info.nOutput = 0;
    info.x = geometry.x;
    info.y = geometry.y;
    info.width = geometry.width;
    info.height = geometry.height;
    // Millimetres at 96 pixels per inch, as for the screen.
    info.width_in_millimeters = static_cast<std::uint32_t>(geometry.width * 25.4 / 96.0 + 0.5);
    info.height_in_millimeters = static_cast<std::uint32_t>(geometry.height * 25.4 / 96.0 + 0.5);
    // Sent by hand: libxcb-randr 1.15's xcb_randr_set_monitor leaves one of its request parts unset, which
    // trips libxcb's length check at random.
    xcb_randr_set_monitor_request_t request{};
    request.window = x.root();
    // xcb_send_request needs two spare entries in front of the ones it is given, hence four
    // entries with the array passed from the third. Both structures are a multiple of four bytes,
    // so no padding part is needed.
    iovec parts[4] = {};
    parts[2] = {&request, sizeof request};
    parts[3] = {&info, sizeof info};
    xcb_protocol_request_t kind{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    // The server refuses a name it already has (BadValue) rather than replacing that monitor.
    if (ourMonitor(x, monitorDisplay(name))) {
        // The result is not needed: if the old monitor stays, the server refuses the new one and
        // the check below reports it.
        deleteMonitor(x, name);
    }
    const xcb_void_cookie_t cookie{xcb_send_request(x.raw(), XCB_REQUEST_CHECKED, parts + 2, &kind)};
    return x.check(cookie) == 0;
}

bool deleteMonitor(const hostsystem::XConnection& x, xcb_atom_t name) {
    return x.check(xcb_randr_delete_monitor_checked(x.raw(), x.root(), name)) == 0;
}

namespace {

struct Panning {
    std::uint16_t left = 0, top = 0, width = 0, height = 0;
    std::uint16_t trackLeft = 0, trackTop = 0, trackWidth = 0, trackHeight = 0;
    bool operator==(const Panning&) const = default;
};

std::optional<Panning> panningOf(const hostsystem::XConnection& x, xcb_randr_crtc_t crtc) {
    XReply<xcb_randr_get_panning_reply_t> p(
        xcb_randr_get_panning_reply(x.raw(), xcb_randr_get_panning(x.raw(), crtc), nullptr));
    if (!p) {
        return std::nullopt;
    }
    return Panning{p->left, p->top, p->width, p->height, p->track_left, p->track_top, p->track_width, p->track_height};
}

void setPanning(const hostsystem::XConnection& x, xcb_randr_crtc_t crtc, const Panning& p) {
    XReply<xcb_randr_set_panning_reply_t> reply(xcb_randr_set_panning_reply(
        x.raw(),
        xcb_randr_set_panning(x.raw(), crtc, XCB_CURRENT_TIME, p.left, p.top, p.width, p.height, p.trackLeft,
                              p.trackTop, p.trackWidth, p.trackHeight, 0, 0, 0, 0),
        nullptr));
}

// Panning of the shape fitPointerAreas gives: the CRTC's own rectangle, tracking from the screen's origin.
bool isOurShape(const Panning& p, const RandRCrtc& c) {
    // The tracking size is tested for non-zero only: it was the screen's size when the panning was
    // set, and the screen may have been resized since.
    return p.trackWidth != 0 && p.trackLeft == 0 && p.trackTop == 0 && p.left == c.x && p.top == c.y &&
           p.width == c.width && p.height == c.height;
}

void setPointerAreas(const hostsystem::XConnection& x, bool wanted) {
    auto screen = RandRScreen::read(x);
    if (!screen) {
        return;
    }
    // Without a monitor of ours, asking for the areas turns into taking them off, so
    // fitPointerAreas() serves both cases.
    wanted = wanted && !screen->monitors().empty();
    for (const auto& c : screen->crtcs) {
        // Monitors of ours have no CRTC in the server to pan, and a negative position would wrap
        // in the unsigned panning fields.
        if (isMonitorDisplay(c.id) || c.mode == 0 || c.x < 0 || c.y < 0) {
            continue;
        }
        auto now = panningOf(x, c.id);
        if (!now) {
            continue;
        }
        const Panning want{static_cast<std::uint16_t>(c.x), static_cast<std::uint16_t>(c.y), c.width, c.height, 0, 0,
                           screen->width, screen->height};
        if (wanted && !(*now == want)) {
            setPanning(x, c.id, want);
        } else if (!wanted && isOurShape(*now, c)) {
            setPanning(x, c.id, Panning{});
        }
    }
}

}  // namespace

void fitPointerAreas(const hostsystem::XConnection& x) { setPointerAreas(x, true); }

void clearPointerAreas(const hostsystem::XConnection& x) { setPointerAreas(x, false); }

void watchDisplayChanges(const hostsystem::XConnection& x) {
    xcb_randr_select_input(x.raw(), x.root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    const std::uint32_t rootEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // This replaces the whole event mask this connection has on the root window, so other root
    // events it selected before would stop. Neither request is flushed here; they leave with the
    // next flush or awaited reply.
    xcb_change_window_attributes(x.raw(), x.root(), XCB_CW_EVENT_MASK, &rootEvents);
}

bool isDisplayChange(const hostsystem::XConnection& x, const xcb_generic_event_t& event) {
    // The top bit marks an event that a client sent through SendEvent; it is masked off so that
    // both kinds match.
    const std::uint8_t type = event.response_type & 0x7f;
    const std::uint8_t base = xcb_get_extension_data(x.raw(), &xcb_randr_id)->first_event;
    // XCB_RANDR_NOTIFY covers CRTC and output changes alike. The window of a ConfigureNotify is
    // not looked at, so on a connection that also watches other windows theirs would count too.
    return type == base + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == base + XCB_RANDR_NOTIFY ||
           type == XCB_CONFIGURE_NOTIFY;
}

// Other clients' requests wait while this lives, though this connection's go through. Server grabs
// do not nest, so an inner scope would end an outer one; the connection must outlive the object.
ServerGrab::ServerGrab(const hostsystem::XConnection& x) : x_(x) { xcb_grab_server(x_.raw()); }

ServerGrab::~ServerGrab() {
    xcb_ungrab_server(x_.raw());
    // Without the flush the ungrab could stay in the output buffer and keep the other clients
    // waiting.
    xcb_flush(x_.raw());
}

}  // namespace velmor::hostdisplay
