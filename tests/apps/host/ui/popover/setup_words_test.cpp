// The setup guide's button labels and its paired line.
#include "apps/host/ui/setup_words.hpp"

#include <gtest/gtest.h>

#include "tests/apps/host/ui/popover/ui_test_support.hpp"

namespace velmor::hostui {
namespace {

using hostapp::HostPermission;
using hostapp::SetupAction;
using Kind = SetupAction::Kind;
using SetupWords::Place;

// Pins the exact wording that SetupWords gives for an action and for a list of paired devices.
// Each action is looked up for both places, because advance, pair and finish read differently in
// each: advance is "Continue" as the primary button but "Skip for now" as the secondary one. The
// other actions keep one label in both.
TEST(SetupWordsTest, LabelsByActionAndPlace) {
    struct Case {
        SetupAction action;
        const char* primary;
        const char* secondary;
    };
    const Case cases[] = {
        {SetupAction::openSettings(HostPermission::accessibility), "Check Again", "Check Again"},
        {SetupAction::answerAnywhere(true), "Turn On", "Turn On"},
        {SetupAction::answerAnywhere(false), "Not Now", "Not Now"},
        {SetupAction::of(Kind::advance), "Continue", "Skip for now"},
        {SetupAction::of(Kind::back), "Back", "Back"},
        {SetupAction::of(Kind::pair), "Pair a device", "Pair another device"},
        {SetupAction::of(Kind::finish), "Done", "Finish later"},
        {SetupAction::of(Kind::relaunch), "Quit and reopen Velmor", "Quit and reopen Velmor"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SetupWords::label(c.action, Place::primary).toStdString(), c.primary);
        EXPECT_EQ(SetupWords::label(c.action, Place::secondary).toStdString(), c.secondary);
    }
}

// A name is used just when a single device has one. An empty name falls back to the count, and two
// devices are counted even though both have names.
TEST(SetupWordsTest, PairedTextForOneNamedOneUnnamedAndTwo) {
    EXPECT_EQ(SetupWords::pairedText({testing::pairedDevice(1, "Studio iPad")}).toStdString(),
              "Studio iPad is paired");
    EXPECT_EQ(SetupWords::pairedText({testing::pairedDevice(1, "")}).toStdString(), "1 device is paired");
    EXPECT_EQ(
        SetupWords::pairedText({testing::pairedDevice(1, "A"), testing::pairedDevice(2, "B")}).toStdString(),
        "2 devices are paired");
}

}  // namespace
}  // namespace velmor::hostui
