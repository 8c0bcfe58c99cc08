/*
 * Checks that a computer name is made fit to show and send, and that unfit names are refused.
 * Cleaning drops invalid and invisible characters, trims the ends and keeps at most 64 bytes,
 * falling back to a fixed word when nothing is left. Whatever cleaning returns must pass the
 * acceptance check, and MacNameRules must agree with MacName on both.
 */
#include "kit/protocol/mac_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmor::protocol;

TEST(MacName, Cleaning) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::string letters64(64, 'a');
    // The limit counts bytes, not letters, and never splits one: 63 letters and a two-byte one
    // make 65, so the whole last letter goes. Trimming must come after the cut as well, or the cut
    // could leave a space at the end. Literals are split after some hex escapes because a
    // following B or c would be read as another hex digit.
    const std::vector<Case> cases = {
        {"Studio", "Studio"},
        {"  Office Mac  ", "Office Mac"},
        {" \t\n \x01 ", "Computer"},
        {"", "Computer"},
        {"\t\t  \t", "Computer"},
        {letters64, letters64},
        {letters64 + "b", letters64},
        {std::string(63, 'a') + "\xC3\xA9", std::string(63, 'a')},  // a two-byte letter would pass 64
        {std::string(63, 'a') + " b", std::string(63, 'a')},         // the cut leaves a space at the end
        {"Ev\xE2\x80\xAEil", "Evil"},                                 // right-to-left override dropped
        {"\xC2\xA0Mac mini\xE2\x80\x8B", "Mac mini"},                 // no-break space and zero-width space
        {"\xEF\xBB\xBFName", "Name"},                                 // byte-order mark
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"Bad\xFF" "Bytes", "BadBytes"},
    };
    for (const auto& c : cases) {
        const auto cleaned = MacName::cleaned(c.name);
        EXPECT_EQ(cleaned, c.expected) << c.name;
        EXPECT_TRUE(MacName::isAcceptable(cleaned)) << c.name;
        EXPECT_EQ(MacNameRules::cleaned(c.name), cleaned);
    }
}

TEST(MacName, Acceptance) {
    struct Case {
        std::string name;
        bool acceptable;
    };
    // Acceptance repairs nothing: a space that cleaning would trim is a refusal here. Spaces
    // inside a name are fine.
    const std::vector<Case> cases = {
        {"Mac", true},
        {"", false},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {" Mac", false},
        {"Mac ", false},
        {"Mac\xE2\x80\x8B", false},            // ends with U+200B
        {"\xC2\xA0Mac", false},                // begins with a no-break space
        {"Ma\xE2\x80\xAE" "c", false},         // holds U+202E
        {"Ma\xD8\x9C" "c", false},             // holds U+061C
        {"Ma\xC2\x85" "c", false},             // holds a C1 control
        {"Mac\x7F", false},
        {"Mac\xFF", false},                    // not UTF-8
        {"Mac\xED\xA0\x80", false},            // a surrogate
        {"Mac mini", true},
        {"M\xC3\xA1" "c", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MacName::isAcceptable(c.name), c.acceptable) << c.name;
        EXPECT_EQ(MacNameRules::isAcceptable(c.name), c.acceptable) << c.name;
        // The overload for raw bytes must give the same answer as the one for strings, also for
        // bytes that are not valid UTF-8.
        const std::vector<std::uint8_t> utf8(c.name.begin(), c.name.end());
        EXPECT_EQ(MacName::isAcceptable(std::span<const std::uint8_t>(utf8)), c.acceptable) << c.name;
    }
}
