/*
 * Gives a device a display made of screen space that no CRTC shows. RandRMonitorProvider::make()
 * grows the screen to the right and covers the new part with a monitor; the handle it returns
 * resizes that monitor and, when destroyed, takes it away through removeMonitor(). The sweep uses
 * the same removal for monitors whose owner is no longer running, which it knows by the process id
 * in the name. The monitor's name atom gives the display id, and provider and handles share one
 * connection. X11DisplayProvider chooses between a spare output and such a monitor.
 */
#include "apps/host/display/randr_monitor_provider.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>

#include <unistd.h>

#include "apps/host/display/arrangement_record_file.hpp"
#include "apps/host/display/dummy_output_provider.hpp"
#include "apps/host/display/randr_screen.hpp"

namespace velmor::hostdisplay {

namespace {

using hostsystem::XConnection;
using hostsystem::XReply;

// With `onlyIfExists` an atom that no client has made yet comes back as none instead of being
// created; a failed request reads as none too.
xcb_atom_t intern(const XConnection& x, const std::string& name, bool onlyIfExists = false) {
    XReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        x.raw(), xcb_intern_atom(x.raw(), onlyIfExists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The extension is looked up first because xcb shuts the whole connection down when a request goes
// to an extension the server lacks. The version reply is what the server agrees to, at most the
// 1.5 asked for here.
bool hasRandR15(const XConnection& x) {
    if (!x.hasExtension("RANDR")) {
        return false;
    }
    XReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(x.raw(), xcb_randr_query_version(x.raw(), 1, 5), nullptr));
    return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
}

// The right and bottom edges are outside: an area at x 1920 that is 1280 wide holds 1920 to 3199,
// so two areas side by side never both claim a pixel.
bool contains(const RandRCrtc& area, int x, int y) {
    return x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height;
}

// The lit CRTC windows go to: the primary output's, else the first.
const RandRCrtc* homeCrtc(const RandRScreen& screen) {
    const RandRCrtc* home = nullptr;
    for (const auto* o : screen.online()) {
        // A monitor of ours is online and can even be the primary, but windows moved onto it would
        // still be on no real screen. When nothing else is lit the result is null.
        if (isMonitorDisplay(o->id)) {
            continue;
        }
        const auto* c = screen.crtc(o->crtc);
        if (!home || o->id == screen.primary) {
            home = c;
        }
    }
    return home;
}

// Top-level windows whose origin lies in `area` and on no lit CRTC move by the same offset onto the home CRTC.
// Under a window manager (one that lists its clients) the manager is asked to move them; without one they
// are moved directly.
void moveWindowsOutOf(const XConnection& x, const RandRCrtc& area) {
    auto screen = RandRScreen::read(x);
    if (!screen) {
        return;
    }
    const auto* home = homeCrtc(*screen);
    if (!home) {
        return;
    }
    // Only the window's origin decides. Where the area overlaps a lit CRTC, as when it mirrors
    // one, the windows there can be seen and stay. Other monitors of ours do not count as lit.
    auto stranded = [&](int wx, int wy) {
        if (!contains(area, wx, wy)) {
            return false;
        }
        return std::none_of(screen->crtcs.begin(), screen->crtcs.end(), [&](const RandRCrtc& c) {
            return !isMonitorDisplay(c.id) && c.mode != 0 && contains(c, wx, wy);
        });
    };
    // The same offset from the home CRTC's corner, as far as the window then still fits whole.
    auto target = [&](int wx, int wy, int width, int height) {
        // With the area at x 1920 and a home CRTC 1920 wide at 0, a window at 2120 that is 800
        // wide keeps its offset of 200; one at 3120 that is 1000 wide wants 1200 but gets 920, so
        // its right edge is at 1920. The inner max keeps the upper bound from going below 0 for a
        // window wider than the home CRTC, as std::clamp needs; that window starts at the CRTC's
        // corner.
        const int dx = std::clamp(wx - area.x, 0, std::max(0, home->width - width));
        const int dy = std::clamp(wy - area.y, 0, std::max(0, home->height - height));
        return std::pair{home->x + dx, home->y + dy};
    };
    auto* c = x.raw();
    const auto clientList = intern(x, "_NET_CLIENT_LIST", true);
    XReply<xcb_get_property_reply_t> clients;
    if (clientList != XCB_ATOM_NONE) {
        // The length counts 32-bit units, so up to 4096 windows are read.
        clients.reset(xcb_get_property_reply(
            c, xcb_get_property(c, 0, x.root(), clientList, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    }
    // A list that is absent, empty or of another format leads to the direct moves below.
    if (clients && clients->format == 32 && xcb_get_property_value_length(clients.get()) > 0) {
        const auto moveResize = intern(x, "_NET_MOVERESIZE_WINDOW");
        const auto frameExtents = intern(x, "_NET_FRAME_EXTENTS");
        // The manager's frame around a window: left, right, top, bottom.
        auto extentsOf = [&](xcb_window_t window) {
            // Stays all zero when the manager sets no such property, and the window's own
            // rectangle is then used. The 16 bytes tested for are four 32-bit values.
            std::array<int, 4> extents{};
            XReply<xcb_get_property_reply_t> p(xcb_get_property_reply(
                c, xcb_get_property(c, 0, window, frameExtents, XCB_ATOM_CARDINAL, 0, 4), nullptr));
            if (p && p->format == 32 && xcb_get_property_value_length(p.get()) == 16) {
                const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(p.get()));
                for (std::size_t i = 0; i < 4; ++i) {
                    extents[i] = static_cast<int>(values[i]);
                }
            }
            return extents;
        };
        const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(clients.get()));
        const int count = xcb_get_property_value_length(clients.get()) / 4;
        for (int i = 0; i < count; ++i) {
            // A manager usually puts a client inside a frame window, so the client's own geometry
            // is relative to that frame. Translating its 0,0 gives the place on the root; the
            // geometry supplies only the size.
            XReply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
                c, xcb_translate_coordinates(c, windows[i], x.root(), 0, 0), nullptr));
            XReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, windows[i]), nullptr));
            if (!at || !g || !stranded(at->dst_x, at->dst_y)) {
                continue;
            }
            // The frame moves: its corner, and its whole size, count.
            const auto [left, right, top, bottom] = extentsOf(windows[i]);
            // With a frame of 4 left and 24 on top, a client at 2124,124 has its frame's corner at
            // 2120,100, and that corner is what the target is worked out for.
            const auto [tx, ty] =
                target(at->dst_x - left, at->dst_y - top, g->width + left + right, g->height + top + bottom);
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = windows[i];
            event.type = moveResize;
            // North-west gravity (x and y place the frame's corner), x and y given, from a pager-like tool.
            event.data.data32[0] = 1u | (1u << 8) | (1u << 9) | (2u << 12);
            event.data.data32[1] = static_cast<std::uint32_t>(tx);
            event.data.data32[2] = static_cast<std::uint32_t>(ty);
            // Goes to the root with the substructure masks, since that is where a window manager
            // listens for such requests; the window meant is named inside the event.
            xcb_send_event(c, 0, x.root(),
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&event));
        }
    } else {
        // Children of the root have geometry in root coordinates already, so nothing is
        // translated. Unmapped windows are moved as well.
        XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
        if (tree) {
            const auto* children = xcb_query_tree_children(tree.get());
            for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
                XReply<xcb_get_geometry_reply_t> g(
                    xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr));
                if (!g || !stranded(g->x, g->y)) {
                    continue;
                }
                const auto [tx, ty] = target(g->x, g->y, g->width, g->height);
                const std::uint32_t values[] = {static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty)};
                xcb_configure_window(c, children[i], XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
            }
        }
    }
    x.sync();
}

// Undoes one monitor: windows out of its area, the monitor, the pointer's panning when no monitor of ours is
// left, then the screen back to what its lit CRTCs and monitors need.
void removeMonitor(const XConnection& x, const RandRCrtc& area) {
    // The windows go first, while the area is still part of the screen. The shrink comes after the
    // deletion, because until then the monitor counts among what the screen has to hold.
    moveWindowsOutOf(x, area);
    deleteMonitor(x, monitorAtom(area.id));
    fitPointerAreas(x);
    shrinkToEnabled(x);
    x.sync();
}

// The process id keeps two running copies apart and tells the sweep whose monitor it is; the
// counter keeps apart the monitors of one process, as in velmor-4242-1 and velmor-4242-2. A
// repeated name would replace the earlier monitor instead of adding one.
std::string nextMonitorName() {
    static std::atomic<int> next{1};
    return "velmor-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1));
}

class RandRMonitorHandle : public VirtualDisplayHandle {
  public:
    RandRMonitorHandle(std::shared_ptr<XConnection> x, DisplayID id) : x_(std::move(x)), id_(id) {}

    ~RandRMonitorHandle() override {
        // Reads the rectangle anew, because an arrangement may have moved the monitor since it was
        // made, and the windows to rescue are where it is now. If it has already gone, nothing is
        // left to undo.
        auto screen = RandRScreen::read(*x_);
        if (const auto* area = screen ? screen->crtc(id_) : nullptr) {
            removeMonitor(*x_, *area);
        }
    }

    DisplayID displayID() const override { return id_; }

    // The corner stays and no neighbour is moved, so a larger monitor may overlap a display to its
    // right until an arrangement places them anew.
    bool resize(const VirtualDisplaySpec& spec) override {
        ServerGrab grab(*x_);
        auto screen = RandRScreen::read(*x_);
        const auto* area = screen ? screen->crtc(id_) : nullptr;
        if (!area) {
            return false;
        }
        RandRCrtc sized = *area;
        sized.width = static_cast<std::uint16_t>(spec.widthPixels());
        sized.height = static_cast<std::uint16_t>(spec.heightPixels());
        // The screen only grows at this point: at 3200x1080 with the monitor at 1920,0, a spec of
        // 2560x1440 needs 4480x1440.
        const int width = std::max<int>(screen->width, sized.x + spec.widthPixels());
        const int height = std::max<int>(screen->height, sized.y + spec.heightPixels());
        // Comes before the first change. The narrowed 16-bit values above are used only once the
        // sizes have passed this test.
        if (spec.widthPixels() <= 0 || spec.heightPixels() <= 0 || width > 32767 || height > 32767) {
            return false;
        }
        bool ok = (width == screen->width && height == screen->height) ||
                  setScreenSize(*x_, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
        // The same name replaces the monitor, primary or not as it was.
        ok = ok && setCrtc(*x_, screen->configTimestamp, sized);
        // Runs after a failure too, and so takes back growth the monitor did not get to use. After
        // a change to a smaller size it gives up the space no longer needed.
        shrinkToEnabled(*x_);
        fitPointerAreas(*x_);
        x_->sync();
        return ok;
    }

  private:
    std::shared_ptr<XConnection> x_;
    DisplayID id_;
};

}  // namespace

RandRMonitorProvider::RandRMonitorProvider(std::shared_ptr<hostsystem::XConnection> connection,
                                           std::function<bool(pid_t)> liveCopy)
    : x_(std::move(connection)), liveCopy_(std::move(liveCopy)) {
    if (!liveCopy_) {
        // Only the process id can be read from a monitor's name, so the other fields of the record
        // are left empty.
        liveCopy_ = [](pid_t pid) { return isAnotherLiveCopy(RecordWriter{pid, {}, 0}); };
    }
}

// Returns null whenever a step is refused, which lets X11DisplayProvider report that no display
// can be made.
std::unique_ptr<VirtualDisplayHandle> RandRMonitorProvider::make(const VirtualDisplaySpec& spec) {
    if (!hasRandR15(*x_) || spec.widthPixels() <= 0 || spec.heightPixels() <= 0) {
        return nullptr;
    }
    const auto name = intern(*x_, nextMonitorName());
    if (name == XCB_ATOM_NONE) {
        return nullptr;
    }
    const DisplayID id = monitorDisplay(name);
    bool ok = false;
    {
        // The snapshot and the changes worked out from it stay within one grab, which ends with
        // this block, before the handle is made.
        ServerGrab grab(*x_);
        auto screen = RandRScreen::read(*x_);
        if (!screen) {
            return nullptr;
        }
        // Right of everything, where it disturbs nothing until the arrangement moves it.
        const int left = screen->enabledExtent().first;
        // With one 1920x1080 display lit and a spec of 1280x800, left is 1920, the screen becomes
        // 3200x1080 and the monitor lies at 1920,0.
        const int width = std::max<int>(screen->width, left + spec.widthPixels());
        const int height = std::max<int>(screen->height, spec.heightPixels());
        if (width > 32767 || height > 32767) {
            return nullptr;
        }
        ok = setScreenSize(*x_, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
        // The id also fills the mode and output fields: a monitor has neither, and a mode of 0
        // would read as a dark CRTC.
        const RandRCrtc area{id,
                             static_cast<std::int16_t>(left),
                             0,
                             static_cast<std::uint16_t>(spec.widthPixels()),
                             static_cast<std::uint16_t>(spec.heightPixels()),
                             id,
                             XCB_RANDR_ROTATION_ROTATE_0,
                             {id}};
        ok = ok && setMonitor(*x_, name, area, false);
        if (ok) {
            fitPointerAreas(*x_);
        } else {
            // The screen may have grown before the monitor was refused, so it goes back to what is
            // in use.
            shrinkToEnabled(*x_);
        }
    }
    x_->sync();
    if (!ok) {
        return nullptr;
    }
    return std::make_unique<RandRMonitorHandle>(x_, id);
}

void RandRMonitorProvider::sweepLeftBehind() {
    auto screen = RandRScreen::read(*x_);
    if (!screen) {
        return;
    }
    bool removed = false;
    // One snapshot serves the whole loop, as removing one monitor does not move the others. A name
    // without a process id in it is not ours to remove, so that monitor stays.
    for (const auto id : screen->monitors()) {
        const auto* output = screen->output(id);
        const auto pid = output ? DummyOutputProvider::modeOwner(output->name) : std::nullopt;
        if (pid && !liveCopy_(*pid)) {
            removeMonitor(*x_, *screen->crtc(id));
            removed = true;
        }
    }
    if (removed) {
        log_.notice("removed a display an earlier run of Velmor left on");
    }
}

X11DisplayProvider::X11DisplayProvider(std::shared_ptr<VirtualDisplayProviding> spareOutput,
                                       std::shared_ptr<VirtualDisplayProviding> monitor, bool usesSpareOutputs)
    : spareOutput_(std::move(spareOutput)), monitor_(std::move(monitor)), usesSpareOutputs_(usesSpareOutputs) {}

std::unique_ptr<VirtualDisplayHandle> X11DisplayProvider::make(const VirtualDisplaySpec& spec) {
    // Tried anew on each call, so a spare output that has become free is taken before a monitor is
    // made.
    if (usesSpareOutputs_) {
        if (auto handle = spareOutput_->make(spec)) {
            return handle;
        }
    }
    if (auto handle = monitor_->make(spec)) {
        // The exchange sets the flag as it reads it, so the notice appears once in this provider's
        // life and not for every device; the refusal below has a flag of its own.
        if (!std::exchange(monitorLogged_, true)) {
            log_.notice("this X server has no spare output; the device's display is a RandR monitor over a larger "
                        "screen (window managers that ignore RandR monitors keep windows off it)");
        }
        return handle;
    }
    if (!std::exchange(refusalLogged_, true)) {
        log_.error("no display can be made for a device: this X server has no spare output and its screen cannot "
                   "grow by a RandR monitor");
    }
    return nullptr;
}

void X11DisplayProvider::sweepLeftBehind() {
    // Both are swept whatever the setting is now, since an earlier run may have used the other
    // kind of display.
    spareOutput_->sweepLeftBehind();
    monitor_->sweepLeftBehind();
}

}  // namespace velmor::hostdisplay
