/*
 * Reads cursor pictures from a private Xvfb server and checks them by decoding the PNG. The first
 * test follows the real cursor from the server's default to one set by a window; the second passes
 * pixels in directly to check colour conversion, change detection and the size limit. In both, a
 * picture is returned only when it differs from the last one accepted, so the order of the calls
 * matters.
 */
#include "apps/host/input/cursor_image_reader.hpp"

#include <png.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include "tests/servers/x_server.hpp"

namespace velmor::hostinput {
namespace {

struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

std::optional<Decoded> decode(const std::vector<std::uint8_t>& png) {
    png_image image{};
    // libpng refuses the image unless the version is set before the read begins.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        return std::nullopt;
    }
    // Must stand between the two read calls: the first fills in the file's own format, and both
    // the buffer size below and the conversion follow this field. A 2x2 picture needs 16 bytes as
    // RGBA.
    image.format = PNG_FORMAT_RGBA;
    Decoded d{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    d.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) {
        return std::nullopt;
    }
    return d;
}

TEST(CursorImageReaderTest, TheServersCursorOnceThenAWindowsOwnCursor) {
    std::string failure;
    auto server = velmor::testing::XServer::startXvfb({}, &failure);
    ASSERT_TRUE(server) << failure;
    CursorImageReader reader(hostsystem::XConnection::open(server->displayName()));
    auto image = reader.changedImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->widthPoints, 16);
    EXPECT_EQ(image->heightPoints, 16);
    EXPECT_EQ(image->hotspotX, 7);
    EXPECT_EQ(image->hotspotY, 7);
    auto decoded = decode(image->png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 16);
    EXPECT_FALSE(reader.changedImage());

    // A window with a cursor of its own, under the pointer.
    auto x = hostsystem::XConnection::open(server->displayName());
    const xcb_font_t font = xcb_generate_id(x->raw());
    xcb_open_font(x->raw(), font, 6, "cursor");
    const xcb_cursor_t cursor = xcb_generate_id(x->raw());
    // In the cursor font the mask glyph follows its shape, hence 34 and 35.
    xcb_create_glyph_cursor(x->raw(), cursor, font, font, 34, 35, 0, 0, 0, 0xffff, 0xffff, 0xffff);  // crosshair
    const xcb_window_t window = xcb_generate_id(x->raw());
    const std::uint32_t values[] = {cursor};
    xcb_create_window(x->raw(), XCB_COPY_FROM_PARENT, window, x->root(), 0, 0, 200, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x->screen()->root_visual, XCB_CW_CURSOR, values);
    xcb_map_window(x->raw(), window);
    // The point 100,100 lies inside the 200x200 window, so the server shows that window's cursor.
    xcb_test_fake_input(x->raw(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x->root(), 100, 100, 0);
    // The reader uses another connection, so the server must have handled these requests before it
    // looks.
    x->sync();
    auto crosshair = reader.changedImage();
    ASSERT_TRUE(crosshair);
    EXPECT_NE(crosshair->png, image->png);
    EXPECT_TRUE(decode(crosshair->png));
    EXPECT_EQ(reader.location(), (Point{100, 100}));
}

TEST(CursorImageReaderTest, ComparesPictureAndHotSpotAndRefusesOversizedImages) {
    std::string failure;
    auto server = velmor::testing::XServer::startXvfb({}, &failure);
    ASSERT_TRUE(server) << failure;
    CursorImageReader reader(hostsystem::XConnection::open(server->displayName()));
    const std::vector<std::uint32_t> half(4, 0x80400000);  // premultiplied: red 0x80 at alpha 0x80
    auto first = reader.changedImage(2, 2, 0, 0, half);
    ASSERT_TRUE(first);
    auto decoded = decode(first->png);
    ASSERT_TRUE(decoded);
    // The stored red is 0x40, or 64, and 64 * 255 / 128 = 127.5, which rounds to 128, or 0x80.
    EXPECT_EQ(decoded->rgba[0], 0x80);  // un-premultiplied
    EXPECT_EQ(decoded->rgba[3], 0x80);
    EXPECT_FALSE(reader.changedImage(2, 2, 0, 0, half));
    EXPECT_TRUE(reader.changedImage(2, 2, 1, 0, half));  // the same picture, another hot spot

    // Noise does not compress: a 512x512 picture is far over 256 KiB as PNG.
    std::vector<std::uint32_t> noise(512 * 512);
    std::uint32_t state = 1;
    for (auto& p : noise) {
        // A fixed seed gives the same noise on each run, and full alpha below leaves the colours
        // unchanged by the conversion.
        state = state * 1664525u + 1013904223u;
        p = state | 0xff000000u;
    }
    EXPECT_FALSE(reader.changedImage(512, 512, 0, 0, noise));
    // Had the refused picture replaced the remembered one, this earlier picture would count as new
    // and be returned.
    EXPECT_FALSE(reader.changedImage(2, 2, 1, 0, half));  // the signature stayed
}

}  // namespace
}  // namespace velmor::hostinput
