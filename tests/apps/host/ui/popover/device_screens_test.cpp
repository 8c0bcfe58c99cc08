// The devices and display screens over a fake model.
#include "apps/host/ui/device_screens.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "apps/host/ui/controls.hpp"
#include "tests/apps/host/ui/popover/ui_test_support.hpp"

namespace velmor::hostui {
namespace {

using namespace std::chrono_literals;
using hostsystem::DisplayLayoutChoice;

// 2026-01-05 15:00 UTC.
const auto januaryFifth = testing::Clock::time_point(std::chrono::seconds(1'767'625'200));

TEST(MediumDateTest, AbbreviatedMonthInTheLocale) {
    // 15:00 UTC is 10:00 on January 5 in New York, five hours behind. Kiritimati is fourteen hours
    // ahead, where it is already 05:00 on January 6, so the date must come from the zone passed
    // in.
    EXPECT_EQ(mediumDate(januaryFifth, "en_US", "America/New_York").toStdString(), "Jan 5, 2026");
    EXPECT_EQ(mediumDate(januaryFifth, "en_US", "Pacific/Kiritimati").toStdString(), "Jan 6, 2026");
}

using DisplayScreenTest = testing::ViewTest;

TEST_F(DisplayScreenTest, TheMarkFollowsTheLayoutAndEveryPressAsks) {
    model.values.displayLayout = DisplayLayoutChoice::separate;
    DisplayScreen screen(model);
    screen.show();
    ASSERT_EQ(screen.rows().size(), 2u);
    EXPECT_EQ(screen.rows()[0]->text().toStdString(), "Mirrored desktop");
    EXPECT_EQ(screen.rows()[1]->text().toStdString(), "Separate desktop");
    EXPECT_FALSE(screen.rows()[0]->isSelected());
    EXPECT_TRUE(screen.rows()[1]->isSelected());
    EXPECT_TRUE(screen.rows()[1]->isChecked()) << "the selected trait";
    screen.rows()[0]->click();
    EXPECT_EQ(model.calls.back(), "setDisplayLayout mirror");
    // The press has changed the model's values; handing them to the screen is what moves the mark.
    screen.refresh(model.values);
    EXPECT_TRUE(screen.rows()[0]->isSelected());
    EXPECT_FALSE(screen.rows()[1]->isSelected());
    // The mirrored row is already chosen, yet the press has to reach the model, so the same call
    // is expected twice.
    screen.rows()[0]->click();
    EXPECT_EQ(model.calls, (std::vector<std::string>{"setDisplayLayout mirror", "setDisplayLayout mirror"}))
        << "pressing the chosen row asks again";
    EXPECT_TRUE(testing::showsText(&screen, "Takes effect when a device next connects."));
}

// GNOME on Wayland mirrors a screen only at the device's size: there the mirrored choice says so, and the
// stored choice stays as it is.
TEST_F(DisplayScreenTest, OnGnomeTheMirroredChoiceSaysThatScreensOfAnotherSizeStayBeside) {
    const std::string gnomeWords =
        "GNOME mirrors a screen only at the device's size. While the device is connected, this computer's "
        "screens of another size stay beside its desktop and keep their windows, as with Separate.";
    const std::string everywhereWords = "Every window comes along to the device. While it is connected, this "
                                        "computer's screen shows the same device-shaped desktop.";
    model.values.displayLayout = DisplayLayoutChoice::mirrored;
    for (const bool onGnome : {false, true}) {
        SCOPED_TRACE(onGnome ? "GNOME on Wayland" : "X11");
        // The third argument tells the screen whether it is on GNOME, so both wordings can be
        // tested on any desktop.
        DisplayScreen screen(model, nullptr, onGnome);
        screen.show();
        // The two checks are opposites: one wording has to be there and the other absent, so
        // showing both would fail.
        EXPECT_EQ(testing::showsText(&screen, gnomeWords), onGnome);
        EXPECT_EQ(testing::showsText(&screen, everywhereWords), !onGnome);
        EXPECT_TRUE(screen.rows()[0]->isSelected());
    }
    EXPECT_TRUE(model.calls.empty()) << "the stored choice was changed";
}

TEST_F(DisplayScreenTest, BothChoicesAreTallEnoughForTheirWords) {
    DisplayScreen screen(model);
    // The height is taken from the screen's own answer for 344 pixels, so the rows get the room
    // the layout asks for and no spare space hides a row that is too short.
    screen.resize(344, screen.heightForWidth(344));
    screen.show();
    testing::processEvents();
    for (auto* row : screen.rows()) {
        EXPECT_GE(row->height(), row->heightForWidth(row->width())) << row->text().toStdString();
        // heightForWidth gives -1 for a plain widget without a layout, which would let the
        // comparison above pass for a row of any height. This bound still demands room for more
        // than a single short line.
        EXPECT_GT(row->height(), 40);
    }
}

// Shows two paired devices with the same pairing date, over a clock the tests move by hand. The
// second has an empty name, so the fallback name is covered too.
class DevicesScreenTest : public testing::ViewTest {
  protected:
    void SetUp() override {
        ViewTest::SetUp();
        ::setenv("TZ", "America/New_York", 1);
        // ICU keeps its own default locale and zone, so setting TZ alone may not change the dates
        // it writes once it has read them.
        icuDefaults();
        for (std::uint8_t i = 1; i <= 2; ++i) {
            auto device = testing::pairedDevice(i, i == 1 ? "Studio iPad" : "");
            device.pairedAt = januaryFifth;
            model.values.paired.push_back(device);
        }
        screen = std::make_unique<DevicesScreen>(model, clock.view());
        screen->resize(344, 500);
        screen->show();
    }
    static void icuDefaults() {
        // The initialiser of a static local runs once per process, so later tests skip the work.
        // adoptDefault takes ownership of the zone from createTimeZone, so it is not deleted here.
        static const bool set = [] {
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(icu::Locale("en_US"), status);
            icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("America/New_York"));
            return true;
        }();
        (void)set;
    }
    void update() {
        screen->refresh(model.values);
        testing::processEvents();
    }
    std::vector<std::string> rowTexts(std::size_t index) {
        // at() throws for a missing row, so a wrong row count fails the test and does not read
        // past the end.
        return testing::shownTexts(screen->rows().at(index));
    }
    QAbstractButton* button(std::size_t row, const char* text) {
        // Looks among the shown buttons by their words. "Unpair" names both the row's first button
        // and the one that confirms, so which is found depends on whether the row is asking.
        return testing::findShown<QAbstractButton>(screen->rows().at(row), QString::fromUtf8(text));
    }
    // Lets the rows take up the last click. Tests look their buttons up again afterwards and keep
    // no pointer across it.
    void settle() { testing::processEvents(); }

    std::unique_ptr<DevicesScreen> screen;
};

TEST_F(DevicesScreenTest, RowsTellConnectedPairedAndNew) {
    // New devices are listed by the text form of their id, so the mark depends on description()
    // giving the same text here and in the screen.
    model.values.newDevices = {testing::deviceID(1).description()};
    model.values.connected = testing::connectedDevices(1, 2);
    update();
    ASSERT_EQ(screen->rows().size(), 2u);
    EXPECT_EQ(rowTexts(0), (std::vector<std::string>{"Studio iPad", "New \u00B7 Paired Jan 5, 2026"}));
    // The empty name is replaced by "Paired device", and being connected takes the place of the
    // pairing date.
    EXPECT_EQ(rowTexts(1), (std::vector<std::string>{"Paired device", "Connected now"}));
    EXPECT_FALSE(testing::shown(screen->emptyView()));
}

TEST_F(DevicesScreenTest, TheConfirmationMovesAndUnpairsOnceAfterItsDelay) {
    button(0, "Unpair")->click();
    settle();
    EXPECT_EQ(rowTexts(0).back(), "Unpair this device?");
    // One question can be open at a time: asking about the second device puts the first row back
    // to its date.
    button(1, "Unpair")->click();
    settle();
    EXPECT_EQ(screen->confirming(), std::optional(testing::deviceID(2)));
    EXPECT_EQ(rowTexts(0).back(), "Paired Jan 5, 2026");
    EXPECT_EQ(rowTexts(1).back(), "Unpair this device?");
    // The second click of a double-click lands on the confirmation that came up under it.
    button(1, "Unpair")->click();
    // No time has passed on the test's clock since the question opened, so the press is ignored
    // and the model hears nothing.
    EXPECT_TRUE(model.calls.empty());
    // Moves the clock past the delay without waiting, after which the same press counts.
    clock.advance(600ms);
    button(1, "Unpair")->click();
    settle();
    EXPECT_EQ(model.calls, std::vector<std::string>{"revoke " + testing::deviceID(2).description()});
    EXPECT_FALSE(screen->confirming().has_value());
}

TEST_F(DevicesScreenTest, TheConfirmationsUnpairLooksLikeTheChoiceThatCannotBeUndone) {
    // Both palettes are tried, since the warning colour has to stand out in each.
    for (const auto* palette : {&Theme::dark, &Theme::light}) {
        Theme::use(*palette);
        button(0, "Unpair")->click();
        settle();
        auto* cancel = button(0, "Cancel");
        auto* unpair = button(0, "Unpair");
        ASSERT_TRUE(cancel && unpair);
        const QImage cancelled = testing::render(cancel);
        const QImage unpaired = testing::render(unpair);
        // The fill beside the label, left of the text.
        const QColor cancelFill = testing::pixel(cancelled, 5, cancelled.height() / 2);
        const QColor unpairFill = testing::pixel(unpaired, 5, unpaired.height() / 2);
        EXPECT_FALSE(testing::near(unpairFill, cancelFill, 40))
            << "Unpair " << testing::describe(unpairFill) << " looks like Cancel";
        // Red has to lead green by more than 80 of 255 steps: with green at 60, red must be at
        // least 141. A grey fill, with both equal, fails.
        EXPECT_GT(unpairFill.red(), unpairFill.green() + 80) << "not red: " << testing::describe(unpairFill);
        // Closes the question, so the next palette starts from a row whose "Unpair" opens it
        // again.
        button(0, "Cancel")->click();
        settle();
    }
    // The palette is shared by the whole process, so the dark one is put back for later tests.
    Theme::use(Theme::dark);
}

TEST_F(DevicesScreenTest, CancelUnpairsNothingAndALeavingDeviceTakesItsQuestion) {
    button(0, "Unpair")->click();
    settle();
    clock.advance(1s);
    button(0, "Cancel")->click();
    settle();
    EXPECT_TRUE(model.calls.empty());
    EXPECT_FALSE(screen->confirming().has_value());
    button(0, "Unpair")->click();
    settle();
    // Removes the device whose question is open. The other device moves up to row 0, and showing
    // its date there proves that the question belongs to a device id and not to a row number.
    model.values.paired.erase(model.values.paired.begin());
    update();
    settle();
    EXPECT_FALSE(screen->confirming().has_value());
    ASSERT_EQ(screen->rows().size(), 1u);
    EXPECT_EQ(rowTexts(0).back(), "Paired Jan 5, 2026");
}

TEST_F(DevicesScreenTest, UnpairingTheLastDeviceShowsTheEmptyText) {
    model.values.paired.resize(1);
    update();
    button(0, "Unpair")->click();
    settle();
    clock.advance(1s);
    button(0, "Unpair")->click();
    // The screen draws the list that refresh gives it, so the test empties the list itself after
    // the confirmed press.
    model.values.paired.clear();
    update();
    settle();
    EXPECT_TRUE(screen->rows().empty());
    EXPECT_TRUE(testing::shown(screen->emptyView()));
    EXPECT_TRUE(testing::showsText(screen.get(), "No devices paired yet."));
    EXPECT_TRUE(testing::showsText(screen.get(), "Use Pair a device on the main screen."));
}

TEST_F(DevicesScreenTest, LeavingTheScreenMarksTheDevicesSeen) {
    model.values.newDevices = {testing::deviceID(1).description()};
    update();
    // Hiding is enough to mark the devices seen, however the screen is left; the back button is
    // pressed afterwards and asks for the screen change.
    screen->hide();
    EXPECT_EQ(model.calls, std::vector<std::string>{"markDevicesSeen"});
    screen->header()->backButton()->click();
    EXPECT_EQ(model.calls.back(), "setScreen 0");
}

}  // namespace
}  // namespace velmor::hostui
