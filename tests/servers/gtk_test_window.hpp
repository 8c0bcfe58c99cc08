#pragma once
// A GTK 3 window (python3-gi) on a headless GNOME, full screen on the monitor of a given size, that writes
// what reaches it one line each: "size W H" when laid out, "pointer X Y" (motion or entry, in the window's
// coordinates), "monitor X Y W H" for each monitor it finds at its start, "button N X Y", "unbutton N X Y" when it goes up, "scroll DIRECTION DX DY", "key NAME" (the key symbol's name), "release NAME" when a key goes up, "focus" when it
// gets the keyboard focus. For a capture benchmark it can also change its picture on demand, as the X11 one's
// busy screen does: the whole of it repainted with text-like blocks, or a textured block a third of its size
// dragged 8 pixels to the right.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/servers/headless_gnome.hpp"

namespace velmor::testing {

class GtkTestWindow {
  public:
    // Opens the window on the monitor of that size in pixels and waits until it is full screen there; at a
    // monitor's `scale` the window's own coordinates count `scale` pixels a unit. Without changes it can be
    // painted in one colour (0xRRGGBB). Nothing (with the reason in `failure`) when it is not in time.
    enum class Changes { none, paint, drag };
    static std::unique_ptr<GtkTestWindow> open(HeadlessGnome& gnome, int width, int height, int scale = 1,
                                               std::string* failure = nullptr,
                                               Changes changes = Changes::none,
                                               std::optional<std::uint32_t> colour = std::nullopt);
    // The same window holding a text entry that has the keyboard focus; it writes "text CONTENT" each time its
    // text changes.
    static std::unique_ptr<GtkTestWindow> openWithEntry(HeadlessGnome& gnome, int width, int height, int scale = 1,
                                                        std::string* failure = nullptr);
    // Asks the window to draw its next change (opened with a kind of change); false when it is gone. It draws
    // soon after, on its own time.
    bool change() const;

    std::vector<std::string> lines() const;
    // Waits until the window wrote `line`.
    bool waitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool saw(const std::string& line) const;

  private:
    // `kind`: nothing, a kind of change, "entry" or a colour ("#rrggbb").
    static std::unique_ptr<GtkTestWindow> start(HeadlessGnome& gnome, int width, int height, int scale,
                                                std::string* failure, const std::string& kind);
    GtkTestWindow(std::filesystem::path log, const ChildProcess& process)
        : log_(std::move(log)), process_(process) {}
    std::filesystem::path log_;
    const ChildProcess& process_;
};

}  // namespace velmor::testing
