#pragma once
// One read of the X screen's RandR state (outputs, CRTCs, modes, size, primary) and the few requests that
// change it, shared by the display system and the dummy-output provider.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <xcb/randr.h>

#include "apps/host/system/x_connection.hpp"

namespace velmor::hostdisplay {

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
    // The size that just holds every enabled CRTC.
    std::pair<std::uint16_t, std::uint16_t> enabledExtent() const;
};

// RandR 1.2 or later on this connection.
bool hasRandR12(const hostsystem::XConnection& x);

// The requests; each waits for the server's answer and reports success.
bool setScreenSize(const hostsystem::XConnection& x, std::uint16_t width, std::uint16_t height);
bool setCrtc(const hostsystem::XConnection& x, xcb_timestamp_t configTimestamp, const RandRCrtc& config);
bool setPrimary(const hostsystem::XConnection& x, xcb_randr_output_t output);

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
