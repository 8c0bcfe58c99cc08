#include "kit/transport/core/display_name.hpp"

#include <gtest/gtest.h>

namespace velmor::transport {
namespace {

struct NameCase {
    std::string in;
    std::string out;
};

TEST(DisplayName, DropsInvisibleAndSeparatorCharactersAndTrimsWhiteSpace) {
    const std::vector<NameCase> cases{
        {"Ann's iPad", "Ann's iPad"},
        {"  Pad \t", "Pad"},
        {"Pad\nOne", "PadOne"},                      // control
        {"Pad\u2028One\u2029", "PadOne"},            // line and paragraph separators
        {"\u200BPad\u200D\u00AD", "Pad"},            // format characters
        {"\u00A0Pad two\u3000", "Pad two"},          // no-break and ideographic spaces trim, inner space stays
        {"Café 🎉", "Café 🎉"},
        {"\x07\x1B", ""},
        {std::string("Pa\xFF" "d"), "Pad"},           // an invalid byte is dropped
    };
    for (const auto& c : cases) EXPECT_EQ(DisplayName::sanitized(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmor::transport
