#pragma once
// Reading QR codes back in tests: zbar scans a grey picture, and the terminal's half-block drawing is read
// back into light and dark modules first.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <zbar.h>

namespace velmor::testing {

// The QR texts zbar finds in a grey picture (0 dark, 255 light).
inline std::vector<std::string> scanQR(const std::vector<std::uint8_t>& grey, int width, int height) {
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

// A picture of `modules` x `modules` cells, `scale` pixels each, dark where `dark(x, y)` says so.
inline std::vector<std::uint8_t> renderModules(const std::function<bool(int, int)>& dark, int modules,
                                               int scale) {
    const int side = modules * scale;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            grey[static_cast<std::size_t>(y) * side + x] = dark(x / scale, y / scale) ? 0 : 255;
    return grey;
}

// The half-block lines of a terminal drawing as rows of light (true) and dark modules; lines without a full
// block (text around the code) are skipped.
inline std::vector<std::vector<bool>> readHalfBlocks(const std::string& text) {
    std::vector<std::vector<bool>> light;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("\u2588") == std::string::npos) continue;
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
    return light;
}

// The QR texts in a terminal's half-block drawing.
inline std::vector<std::string> scanTerminalQR(const std::string& text) {
    const auto light = readHalfBlocks(text);
    if (light.empty()) return {};
    const int height = static_cast<int>(light.size());
    const int width = static_cast<int>(light.front().size());
    const int side = std::max(width, height);
    auto dark = [&](int x, int y) {
        return y < height && x < static_cast<int>(light[y].size()) && !light[y][x];
    };
    return scanQR(renderModules(dark, side, 4), side * 4, side * 4);
}

}  // namespace velmor::testing
