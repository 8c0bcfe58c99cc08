#include "apps/host/display/randr_screen.hpp"

#include <algorithm>

namespace velmor::hostdisplay {

using hostsystem::XReply;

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
    if (!complete) {
        return std::nullopt;
    }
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

const RandRMode* RandRScreen::mode(xcb_randr_mode_t id) const {
    auto it = std::find_if(modes.begin(), modes.end(), [id](const RandRMode& m) { return m.id == id; });
    return it == modes.end() ? nullptr : &*it;
}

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

std::pair<std::uint16_t, std::uint16_t> RandRScreen::enabledExtent() const {
    int width = 0;
    int height = 0;
    for (const auto& c : crtcs) {
        if (c.mode != 0) {
            width = std::max(width, c.x + c.width);
            height = std::max(height, c.y + c.height);
        }
    }
    return {static_cast<std::uint16_t>(std::clamp(width, 1, 32767)), static_cast<std::uint16_t>(std::clamp(height, 1, 32767))};
}

bool hasRandR12(const hostsystem::XConnection& x) {
    if (!x.hasExtension("RANDR")) {
        return false;
    }
    XReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(x.raw(), xcb_randr_query_version(x.raw(), 1, 5), nullptr));
    return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
}

bool setScreenSize(const hostsystem::XConnection& x, std::uint16_t width, std::uint16_t height) {
    // Millimetres at 96 pixels per inch: the dummy outputs have no physical size.
    const auto mmWidth = static_cast<std::uint32_t>(width * 25.4 / 96.0 + 0.5);
    const auto mmHeight = static_cast<std::uint32_t>(height * 25.4 / 96.0 + 0.5);
    return x.check(xcb_randr_set_screen_size_checked(x.raw(), x.root(), width, height, mmWidth, mmHeight)) == 0;
}

bool setCrtc(const hostsystem::XConnection& x, xcb_timestamp_t configTimestamp, const RandRCrtc& config) {
    XReply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
        x.raw(),
        xcb_randr_set_crtc_config(x.raw(), config.id, XCB_CURRENT_TIME, configTimestamp, config.x, config.y,
                                  config.mode, config.mode ? config.rotation : std::uint16_t(XCB_RANDR_ROTATION_ROTATE_0),
                                  static_cast<std::uint32_t>(config.outputs.size()), config.outputs.data()),
        nullptr));
    return reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

bool setPrimary(const hostsystem::XConnection& x, xcb_randr_output_t output) {
    return x.check(xcb_randr_set_output_primary_checked(x.raw(), x.root(), output)) == 0;
}

ServerGrab::ServerGrab(const hostsystem::XConnection& x) : x_(x) { xcb_grab_server(x_.raw()); }

ServerGrab::~ServerGrab() {
    xcb_ungrab_server(x_.raw());
    xcb_flush(x_.raw());
}

}  // namespace velmor::hostdisplay
