#include "apps/host/input/cursor_image_reader.hpp"

#include <cmath>
#include <functional>
#include <random>
#include <string_view>

#include <png.h>
#include <xcb/xfixes.h>

#include "kit/protocol/input_numbers.hpp"

namespace velmor::hostinput {

CursorImageReader::CursorImageReader(std::unique_ptr<hostsystem::XConnection> connection)
    : x_(std::move(connection)), seed_(std::random_device{}()) {
    if (!x_->hasExtension("XFIXES")) {
        throw hostsystem::XConnectionError("the X server has no XFIXES extension; the pointer's picture cannot be read");
    }
    // XFixes answers nothing before the version is agreed.
    hostsystem::XReply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(x_->raw(), xcb_xfixes_query_version(x_->raw(), 4, 0), nullptr));
}

std::vector<std::uint8_t> CursorImageReader::encodePNG(int width, int height, std::span<const std::uint32_t> argb) {
    if (width <= 0 || height <= 0 || argb.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
        return {};
    }
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (std::size_t i = 0; i < rgba.size() / 4; ++i) {
        const std::uint32_t p = argb[i];
        const unsigned a = p >> 24;
        auto straight = [a](unsigned c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
        rgba[i * 4 + 0] = static_cast<std::uint8_t>(straight((p >> 16) & 0xff));
        rgba[i * 4 + 1] = static_cast<std::uint8_t>(straight((p >> 8) & 0xff));
        rgba[i * 4 + 2] = static_cast<std::uint8_t>(straight(p & 0xff));
        rgba[i * 4 + 3] = static_cast<std::uint8_t>(a);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
        return {};
    }
    std::vector<std::uint8_t> png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr)) {
        return {};
    }
    png.resize(size);
    return png;
}

std::optional<protocol::CursorImage> CursorImageReader::changedImage(int width, int height, double hotspotX,
                                                                     double hotspotY,
                                                                     std::span<const std::uint32_t> argb) {
    auto png = encodePNG(width, height, argb);
    if (png.empty() || png.size() > maximumPNGBytes) {
        return std::nullopt;
    }
    std::uint64_t signature = seed_;
    auto mix = [&signature](std::uint64_t v) { signature ^= v + 0x9e3779b97f4a7c15ULL + (signature << 6) + (signature >> 2); };
    mix(std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(png.data()), png.size())));
    mix(std::hash<double>{}(hotspotX));
    mix(std::hash<double>{}(hotspotY));
    if (lastSignature_ == signature) {
        return std::nullopt;
    }
    lastSignature_ = signature;
    auto clampHotspot = [](double v) { return std::isfinite(v) ? static_cast<float>(std::clamp(v, 0.0, 1024.0)) : 0.0f; };
    protocol::CursorImage image;
    image.widthPoints = static_cast<std::uint16_t>(protocol::InputNumbers::intClamping(width, 1, 1024));
    image.heightPoints = static_cast<std::uint16_t>(protocol::InputNumbers::intClamping(height, 1, 1024));
    image.hotspotX = clampHotspot(hotspotX);
    image.hotspotY = clampHotspot(hotspotY);
    image.png = std::move(png);
    return image;
}

std::optional<protocol::CursorImage> CursorImageReader::changedImage() {
    hostsystem::XReply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(x_->raw(), xcb_xfixes_get_cursor_image(x_->raw()), nullptr));
    if (!reply) {
        return std::nullopt;
    }
    const auto* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const auto count = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()));
    return changedImage(reply->width, reply->height, reply->xhot, reply->yhot, std::span(pixels, count));
}

std::optional<Point> CursorImageReader::location() {
    hostsystem::XReply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(x_->raw(), xcb_query_pointer(x_->raw(), x_->root()), nullptr));
    if (!reply) {
        return std::nullopt;
    }
    return Point{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
}

}  // namespace velmor::hostinput
