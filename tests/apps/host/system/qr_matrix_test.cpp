/*
 * Checks the QR matrix by reading its drawings back, once as a picture through zbar and once as
 * terminal text turned into modules again.
 */
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/host/system/qr_matrix.hpp"
#include "tests/apps/host/system/qr_test_support.hpp"

namespace velmor::hostsystem {
namespace {

TEST(QRMatrixTest, DecodesBackToTheText) {
    for (std::size_t length : {std::size_t{40}, std::size_t{155}, std::size_t{640}}) {
        // The prefix is 20 characters long, so the link has exactly the wanted length: for 40 it
        // ends in 20 letters A.
        const std::string link = "velmor://pair?v=1&t=" + std::string(length - 20, 'A');
        const auto matrix = QRMatrix::encode(link);
        ASSERT_TRUE(matrix);
        const int margin = 4;
        const int modules = matrix->size() + 2 * margin;
        // Shifts picture coordinates into the matrix. The margin counts as light, and the range
        // checks keep isDark from being asked about a module outside the matrix.
        auto dark = [&](int x, int y) {
            x -= margin;
            y -= margin;
            return x >= 0 && y >= 0 && x < matrix->size() && y < matrix->size() && matrix->isDark(x, y);
        };
        EXPECT_EQ(testing::scanQR(testing::renderModules(dark, modules, 4), modules * 4, modules * 4),
                  std::vector<std::string>{link});
    }
}

TEST(QRMatrixTest, TerminalTextHoldsEveryModule) {
    const auto matrix = *QRMatrix::encode("velmor://pair?v=1&t=abc");
    const int margin = 2;
    const auto text = matrix.terminalText(margin);
    // The rows read back hold true for light, hence the negated isDark below.
    const auto light = testing::readHalfBlocks(text);
    for (int y = 0; y < matrix.size(); ++y)
        for (int x = 0; x < matrix.size(); ++x)
            ASSERT_EQ(light[y + margin][x + margin], !matrix.isDark(x, y)) << x << "," << y;
}

}  // namespace
}  // namespace velmor::hostsystem
