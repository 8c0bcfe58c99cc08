#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zbar.h>

#include "apps/host/system/qr_matrix.hpp"

namespace velmor::hostsystem {
namespace {

// Scans a grey image (0 dark, 255 light) with zbar and answers the decoded QR texts.
std::vector<std::string> scan(const std::vector<std::uint8_t>& grey, int width, int height) {
    zbar::ImageScanner scanner;
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::Image image(width, height, "Y800", grey.data(), grey.size());
    scanner.scan(image);
    std::vector<std::string> found;
    for (auto symbol = image.symbol_begin(); symbol != image.symbol_end(); ++symbol)
        found.push_back(symbol->get_data());
    image.set_data(nullptr, 0);
    return found;
}

std::vector<std::uint8_t> render(const std::function<bool(int, int)>& dark, int modules, int scale) {
    const int side = modules * scale;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            grey[static_cast<std::size_t>(y) * side + x] = dark(x / scale, y / scale) ? 0 : 255;
    return grey;
}

TEST(QRMatrixTest, DecodesBackToTheText) {
    for (std::size_t length : {std::size_t{40}, std::size_t{155}, std::size_t{640}}) {
        const std::string link = "velmor://pair?v=1&t=" + std::string(length - 20, 'A');
        const auto matrix = QRMatrix::encode(link);
        ASSERT_TRUE(matrix);
        const int margin = 4;
        const int modules = matrix->size() + 2 * margin;
        auto dark = [&](int x, int y) {
            x -= margin;
            y -= margin;
            return x >= 0 && y >= 0 && x < matrix->size() && y < matrix->size() && matrix->isDark(x, y);
        };
        EXPECT_EQ(scan(render(dark, modules, 4), modules * 4, modules * 4), std::vector<std::string>{link});
    }
}

TEST(QRMatrixTest, TerminalTextHoldsEveryModule) {
    const auto matrix = *QRMatrix::encode("velmor://pair?v=1&t=abc");
    const int margin = 2;
    const auto text = matrix.terminalText(margin);
    // Read the half blocks back into light and dark modules.
    std::vector<std::vector<bool>> light;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<bool> top, bottom;
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] == ' ') {
                top.push_back(false), bottom.push_back(false), ++i;
                continue;
            }
            const std::string glyph = line.substr(i, 3);
            top.push_back(glyph == "\u2588" || glyph == "\u2580");
            bottom.push_back(glyph == "\u2588" || glyph == "\u2584");
            i += 3;
        }
        light.push_back(top);
        light.push_back(bottom);
    }
    for (int y = 0; y < matrix.size(); ++y)
        for (int x = 0; x < matrix.size(); ++x)
            ASSERT_EQ(light[y + margin][x + margin], !matrix.isDark(x, y)) << x << "," << y;
}

}  // namespace
}  // namespace velmor::hostsystem
