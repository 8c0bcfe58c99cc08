#pragma once
// A GTK 3 window (python3-gi) on a headless GNOME, full screen on the monitor of a given size, that writes
// what reaches it one line each: "size W H" when laid out, "pointer X Y" (motion or entry, in the window's
// coordinates), "button N X Y", "scroll DIRECTION DX DY", "key NAME" (the key symbol's name), "focus" when it
// gets the keyboard focus.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/servers/headless_gnome.hpp"

namespace velmor::testing {

class GtkTestWindow {
  public:
    // Opens the window and waits until it is full screen at that size; nothing (with the reason in
    // `failure`) when it is not in time.
    static std::unique_ptr<GtkTestWindow> open(HeadlessGnome& gnome, int width, int height,
                                               std::string* failure = nullptr);

    std::vector<std::string> lines() const;
    // Waits until the window wrote `line`.
    bool waitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool saw(const std::string& line) const;

  private:
    explicit GtkTestWindow(std::filesystem::path log) : log_(std::move(log)) {}
    std::filesystem::path log_;
};

}  // namespace velmor::testing
