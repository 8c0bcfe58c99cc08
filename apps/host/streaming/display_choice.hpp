#pragma once
// This computer's online displays as the streaming session sees them, the owner's pick among them, the short
// menu of displays offered to devices, the video size for a display and the settings of one capture. All pure
// rules except the inventory, which asks the X server.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apps/host/display/virtual_display_provider.hpp"
#include "apps/host/input/display_mapping.hpp"
#include "kit/protocol/control_messages.hpp"
#include "kit/protocol/display_messages.hpp"
#include "kit/protocol/hello.hpp"
#include "kit/video/capture_recovery.hpp"

namespace velmor::hoststreaming {

using hostdisplay::DisplayID;
using hostinput::Rect;

// One online display: its id (the RandR output), a 16-byte key that follows the monitor across id changes
// (empty when it has none), its name, its rectangle in the desktop's space, whether it is the main display and
// whether it mirrors another.
struct MacDisplay {
    DisplayID id = 0;
    std::vector<std::uint8_t> key;
    std::string name;
    Rect frame;
    bool isMain = false;
    bool mirrorsAnother = false;
    bool operator==(const MacDisplay&) const = default;
};

// The online displays and the few facts the session reads of one display. Implementations answer from any
// thread.
class DisplayInventory {
  public:
    virtual ~DisplayInventory() = default;
    virtual std::vector<MacDisplay> displays() = 0;
    // 0 when no display is online.
    virtual DisplayID mainDisplay() = 0;
    // Empty (0×0) when the display is not online.
    virtual Rect bounds(DisplayID display) = 0;
    // The pixel size of the display's current mode; 0×0 when it has none.
    virtual video::DisplayPixelSize pixelSize(DisplayID display) = 0;
    virtual bool isAsleep(DisplayID display) = 0;
    virtual bool isBuiltIn(DisplayID display) = 0;
    // Pixels per point the desktop draws at (1 or 2): the device's display gets the same, so text there has
    // the size it has on this computer's screen.
    virtual int backingScale() = 0;
};

// The owner's pick of a display, followed by its key across id changes.
struct DisplayPick {
    struct Picked {
        DisplayID id = 0;
        std::vector<std::uint8_t> key;
        bool operator==(const Picked&) const = default;
    };
    // Nothing: the standard display.
    std::optional<Picked> choice;
    bool wentAway = false;
    int misses = 0;

    DisplayID resolve(const std::vector<MacDisplay>& displays, std::optional<DisplayID> deviceDesktop,
                      DisplayID standard, bool isPoll);
    bool missesOnce(const std::vector<MacDisplay>& displays, std::optional<DisplayID> deviceDesktop,
                    DisplayID standard);
    void pick(DisplayID id, std::vector<std::uint8_t> key);
    void pickStandard();

    static const MacDisplay* find(const Picked& picked, const std::vector<MacDisplay>& displays);
    bool operator==(const DisplayPick&) const = default;
};

struct DisplayMenu {
    static const std::vector<std::uint8_t>& zeroKey();
    static constexpr std::size_t limit = 8;

    struct Size {
        double width = 0;
        double height = 0;
        bool operator==(const Size&) const = default;
    };

    static std::vector<MacDisplay> choosable(const std::vector<MacDisplay>& displays,
                                             std::optional<DisplayID> deviceDesktop, std::optional<DisplayID> shown,
                                             std::size_t limit);
    static std::optional<protocol::DisplayList> list(const std::vector<MacDisplay>& displays, DisplayID shown,
                                                     std::optional<DisplayID> deviceDesktop, bool wentAway,
                                                     std::optional<Size> toMake);
    static protocol::DisplayList sharedList(const protocol::DisplayList& list);
    static protocol::ListedDisplay entry(const MacDisplay& display, bool isDevice);
};

struct DisplayGeometry {
    struct VideoSize {
        int width = 0;
        int height = 0;
        bool operator==(const VideoSize&) const = default;
    };
    static VideoSize videoSize(video::DisplayPixelSize displayPixels,
                               const std::optional<protocol::ConfigureDisplay>& request);
};

// The settings of one capture.
struct CaptureSettings {
    int width = 0;
    int height = 0;
    int framesPerSecond = 60;
    protocol::VideoCodec codec = protocol::VideoCodec::h264;
    std::optional<protocol::VideoCodec> fallbackCodec;
    bool showsCursor = true;
    bool capturesSound = false;
    bool operator==(const CaptureSettings&) const = default;
};

// The mode of a request's options, the standard options standing in for none.
protocol::DisplayOptions optionsOf(const std::optional<protocol::ConfigureDisplay>& request);

}  // namespace velmor::hoststreaming
