// This computer's displays as one RandR read gives them, with the display each one mirrors: the reading that
// both the devices' display list and the display arrangement take, over screens built by hand.
#include "apps/host/display/randr_screen.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace velmor::hostdisplay {
namespace {

// An output by its name, on a CRTC at (x, y) of width by height (no mode: the CRTC is off).
struct Lit {
    std::string name;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool hasMode = true;
};

struct MirrorCase {
    std::string what;
    std::vector<Lit> outputs;
    std::string primary;  // none when empty
    // Each display's name and the name of the display it mirrors (empty: none).
    std::map<std::string, std::string> mirrors;
};

// Ids from the names' positions; outputs named "clone of <name>" share that output's CRTC.
RandRScreen screenOf(const MirrorCase& c) {
    RandRScreen screen;
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
        const auto& lit = c.outputs[i];
        const auto id = static_cast<xcb_randr_output_t>(100 + i);
        const std::string clonePrefix = "clone of ";
        xcb_randr_crtc_t crtc = static_cast<xcb_randr_crtc_t>(200 + i);
        if (lit.name.starts_with(clonePrefix)) {
            for (const auto& o : screen.outputs) {
                if (o.name == lit.name.substr(clonePrefix.size())) crtc = o.crtc;
            }
        } else {
            screen.crtcs.push_back({crtc, lit.x, lit.y, lit.width, lit.height,
                                    lit.hasMode ? static_cast<xcb_randr_mode_t>(300 + i) : 0u,
                                    XCB_RANDR_ROTATION_ROTATE_0, {id}});
        }
        screen.outputs.push_back({id, lit.name, crtc, {crtc}, {}});
        if (lit.name == c.primary) screen.primary = id;
    }
    return screen;
}

TEST(RandRScreenDisplays, EachDisplayMirrorsThePrimaryAtItsOriginElseTheLargestElseTheFirst) {
    const std::vector<MirrorCase> cases = {
        {"side by side", {{"A", 0, 0, 1920, 1080}, {"B", 1920, 0, 1280, 1024}}, "A", {{"A", ""}, {"B", ""}}},
        {"the primary is mirrored though it is the smaller",
         {{"big", 0, 0, 2560, 1440}, {"small", 0, 0, 1280, 800}}, "small", {{"big", "small"}, {"small", ""}}},
        {"no primary there: the largest is mirrored, wherever it stands in the server's order",
         {{"A", 1920, 0, 1024, 768}, {"B", 1920, 0, 1920, 1200}, {"C", 1920, 0, 1280, 1024}, {"main", 0, 0, 1920, 1080}},
         "main", {{"A", "B"}, {"B", ""}, {"C", "B"}, {"main", ""}}},
        {"equal sizes and no primary: the first is mirrored",
         {{"A", 0, 0, 1920, 1080}, {"B", 0, 0, 1920, 1080}, {"C", 0, 0, 1920, 1080}}, "",
         {{"A", ""}, {"B", "A"}, {"C", "A"}}},
        {"two outputs on one CRTC", {{"A", 0, 0, 1920, 1080}, {"clone of A"}}, "", {{"A", ""}, {"clone of A", "A"}}},
        {"a CRTC without a mode is no display, so it mirrors nothing and nothing mirrors it",
         {{"off", 0, 0, 2560, 1440, false}, {"on", 0, 0, 1920, 1080}}, "", {{"on", ""}}},
        {"two groups, each with its own mirrored display",
         {{"A", 0, 0, 1920, 1080}, {"B", 0, 0, 1280, 720}, {"C", 1920, 0, 1280, 720}, {"D", 1920, 0, 1920, 1080}}, "B",
         {{"A", "B"}, {"B", ""}, {"C", "D"}, {"D", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto screen = screenOf(c);
        std::map<std::string, std::string> mirrors;
        for (const auto& d : screen.displays()) {
            std::string target;
            if (d.mirrorOf) target = screen.output(*d.mirrorOf)->name;
            mirrors[d.output->name] = target;
            EXPECT_EQ(d.isPrimary, d.output->name == c.primary) << d.output->name;
            EXPECT_EQ(d.crtc, screen.crtc(d.output->crtc)) << d.output->name;
        }
        EXPECT_EQ(mirrors, c.mirrors);
    }
}

}  // namespace
}  // namespace velmor::hostdisplay
