#pragma once
// One read of the X screen's RandR state (outputs, CRTCs, modes, size, primary) and the few requests that
// change it, shared by the display system and the display providers.
//
// A device's display made as a RandR 1.5 monitor without an output (named "velmor-<pid>-<n>", over a grown
// screen) reads as an output and a CRTC that both carry the display's id, `monitorDisplayBit` | the name's
// atom (the server's own resource ids never set that bit); it has no entry in `modes`. setCrtc and
// setPrimary on that id change the monitor; while it is primary, no output is.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <xcb/randr.h>

#include "apps/host/system/x11/x_connection.hpp"

namespace velmor::hostdisplay {

constexpr std::uint32_t monitorDisplayBit = 0x80000000u;
constexpr bool isMonitorDisplay(std::uint32_t id) { return (id & monitorDisplayBit) != 0; }
constexpr xcb_atom_t monitorAtom(std::uint32_t id) { return id & ~monitorDisplayBit; }
constexpr std::uint32_t monitorDisplay(xcb_atom_t name) { return name | monitorDisplayBit; }

struct RandRMode {
    xcb_randr_mode_t id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::string name;
};

struct RandRCrtc {
    xcb_randr_crtc_t id = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    xcb_randr_mode_t mode = 0;
    std::uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
    std::vector<xcb_randr_output_t> outputs;
};

struct RandROutput {
    xcb_randr_output_t id = 0;
    std::string name;
    xcb_randr_crtc_t crtc = 0;
    std::vector<xcb_randr_crtc_t> crtcs;
    std::vector<xcb_randr_mode_t> modes;
};

// One of this computer's displays as RandR shows it: an output driving a CRTC with a mode (or a monitor of
// ours), at its CRTC's rectangle in root pixels. Displays sharing an origin mirror one of them: the primary
// among them, else the largest, else the first in the server's order.
struct RandRDisplay {
    const RandROutput* output = nullptr;
    const RandRCrtc* crtc = nullptr;
    bool isPrimary = false;
    std::optional<xcb_randr_output_t> mirrorOf;
};

struct RandRScreen {
    xcb_timestamp_t configTimestamp = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    xcb_randr_output_t primary = 0;
    std::vector<RandRMode> modes;
    std::vector<RandRCrtc> crtcs;
    std::vector<RandROutput> outputs;

    // Nothing when a request fails (server gone).
    static std::optional<RandRScreen> read(const hostsystem::XConnection& x);

    const RandRCrtc* crtc(xcb_randr_crtc_t id) const;
    const RandROutput* output(xcb_randr_output_t id) const;
    const RandRMode* mode(xcb_randr_mode_t id) const;
    // Outputs driving a CRTC with a mode, in the server's order.
    std::vector<const RandROutput*> online() const;
    // The online outputs as displays, in the same order, each with the display it mirrors: the one reading
    // of "a display" and of mirroring that the display list and the arrangement share. Valid while this
    // screen is.
    std::vector<RandRDisplay> displays() const;
    // The monitors of ours without an output, by the id they read as.
    std::vector<std::uint32_t> monitors() const;
    // The size that just holds every enabled CRTC and monitor of ours.
    std::pair<std::uint16_t, std::uint16_t> enabledExtent() const;
};

// RandR 1.2 or later on this connection.
bool hasRandR12(const hostsystem::XConnection& x);

// The requests; each waits for the server's answer and reports success.
bool setScreenSize(const hostsystem::XConnection& x, std::uint16_t width, std::uint16_t height);
bool setCrtc(const hostsystem::XConnection& x, xcb_timestamp_t configTimestamp, const RandRCrtc& config);
bool setPrimary(const hostsystem::XConnection& x, xcb_randr_output_t output);
// Sets the screen to the size that just holds its lit CRTCs and monitors, when it differs.
void shrinkToEnabled(const hostsystem::XConnection& x);
// Adds or replaces a monitor without an output; deletes one.
bool setMonitor(const hostsystem::XConnection& x, xcb_atom_t name, const RandRCrtc& geometry, bool primary);
bool deleteMonitor(const hostsystem::XConnection& x, xcb_atom_t name);

// The X server keeps the pointer inside the CRTCs' rectangles, so a monitor without an output is out of its
// reach. While a monitor of ours exists, each lit CRTC gets a panning area of its own rectangle (its picture
// never pans) and a tracking area of the whole screen, which lets the pointer in; without one, panning of that
// shape is taken off again. A CRTC with such panning does not move: clear it before moving CRTCs.
void fitPointerAreas(const hostsystem::XConnection& x);
void clearPointerAreas(const hostsystem::XConnection& x);

// Asks for the events that tell of a change of the displays on this connection: RandR's screen, CRTC and
// output changes, and the root window's ConfigureNotify (all a RandR monitor's change sends).
void watchDisplayChanges(const hostsystem::XConnection& x);
bool isDisplayChange(const hostsystem::XConnection& x, const xcb_generic_event_t& event);

// Holds the server grab for a scope.
class ServerGrab {
  public:
    explicit ServerGrab(const hostsystem::XConnection& x);
    ~ServerGrab();
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

  private:
    const hostsystem::XConnection& x_;
};

}  // namespace velmor::hostdisplay
