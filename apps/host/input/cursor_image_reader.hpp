#pragma once
// The pointer's picture (XFixes) as a PNG for devices that draw the pointer themselves, handed on only when
// it changed; and where the pointer is. Uses a connection of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "apps/host/input/input_event_posting.hpp"
#include "apps/host/system/x11/x_connection.hpp"
#include "kit/protocol/input_messages.hpp"

namespace velmor::hostinput {

class CursorImageReader {
  public:
    static constexpr std::size_t maximumPNGBytes = 262'144;

    // Throws hostsystem::XConnectionError when the server has no XFIXES.
    explicit CursorImageReader(std::unique_ptr<hostsystem::XConnection> connection);

    std::optional<protocol::CursorImage> changedImage();
    std::optional<Point> location();
    // The next changed image is returned even when it is the last one returned.
    void forget() { lastSignature_.reset(); }

    // The image of premultiplied ARGB pixels, when it differs from the last one returned.
    std::optional<protocol::CursorImage> changedImage(int width, int height, double hotspotX, double hotspotY,
                                                      std::span<const std::uint32_t> argb);
    // Straight RGBA PNG of premultiplied ARGB pixels; empty on failure.
    static std::vector<std::uint8_t> encodePNG(int width, int height, std::span<const std::uint32_t> argb);

  private:
    std::unique_ptr<hostsystem::XConnection> x_;
    std::optional<std::uint64_t> lastSignature_;
    std::uint64_t seed_;
};

}  // namespace velmor::hostinput
