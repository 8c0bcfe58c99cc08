/*
 * Installs a callback that receives each log line, then checks the level number, category and
 * formatted text it was given.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/support/log.hpp"

namespace velmor::support {
namespace {

TEST(LogTest, LinesCarryTheirCategoryAndFormattedText) {
    std::vector<std::string> seen;
    captureLogLines([&](LogLevel level, std::string_view category, std::string_view line) {
        seen.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(category) + " " +
                       std::string(line));
    });
    const Logger log("com.dalvon.velmor.host", "storage");
    log.notice("opened {} devices", 3);
    log.error("could not start: {}", "unreadable");
    // The callback refers to the local vector, so it is taken out before the test can return; the
    // line logged next must not arrive.
    captureLogLines(nullptr);
    log.info("not captured");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "2 storage opened 3 devices");
    EXPECT_EQ(seen[1], "4 storage could not start: unreadable");
}

}  // namespace
}  // namespace velmor::support
