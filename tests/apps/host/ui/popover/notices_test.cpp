// The start-failure card's two looks for every failure, and the removal notice on the screens that show it.
#include "apps/host/ui/notices.hpp"

#include <gtest/gtest.h>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/device_screens.hpp"
#include "apps/host/ui/main_screen.hpp"
#include "tests/apps/host/ui/popover/ui_test_support.hpp"

namespace velmor::hostui {
namespace {

using hostsystem::StartFailure;

// Checks the card for a failed start and the notice about unsaved paired devices, first as single
// widgets and then inside the screens that hold them. The card tests click through its two looks,
// the failure and the question before starting over, and compare what reached model.calls. The
// screen tests have no update helper: they change model.values and call refresh() themselves, on
// two screens over the same model where both must agree.
class NoticesTest : public testing::ViewTest {
  protected:
    // The file has to lie below the HOME set here, because the card is expected to shorten that
    // part of the path to "~". The base SetUp runs first, and only then is the model's file set.
    void SetUp() override {
        ViewTest::SetUp();
        home = ::testing::TempDir() + "velmor-notice-home";
        ::setenv("HOME", home.c_str(), 1);
        model.file = std::filesystem::path(home) / ".local/share/Velmor/paired-devices.json";
    }
    // Gives the button texts in order. It is called again after a click, because the card's
    // buttons change with its look.
    static std::vector<std::string> titles(const StartFailureCard& card) {
        std::vector<std::string> texts;
        for (auto* button : card.buttons()) texts.push_back(button->text().toStdString());
        return texts;
    }
    std::string home;
};

TEST_F(NoticesTest, EveryFailureInBothLooks) {
    // One question serves every failure that offers a start with no devices, so it stands outside
    // the table.
    const std::string confirm =
        "Start with no paired devices? Every device will have to pair again. The file is kept under a new "
        "name.";
    struct Case {
        StartFailure failure;
        const char* title;
        const char* explanation;
        bool path;
        // In order, as the test picks buttons by place: the last one decides which branch runs,
        // and the first one whether "Show in Files" is tried. Where there is a single button, both
        // are the same.
        std::vector<std::string> buttons;
    };
    const std::vector<std::string> fresh{"Show in Files", "Start with no devices"};
    const std::vector<std::string> quit{"Quit Velmor"};
    const Case cases[] = {
        {StartFailure::devicesFileChanged, "The paired devices file was changed",
         "Something other than Velmor changed it, so Velmor will not use it.", true, fresh},
        {StartFailure::devicesFileUnreadable, "The paired devices file cannot be read",
         "It is damaged, or it is not Velmor's.", true, fresh},
        {StartFailure::devicesKeyMissing, "The key for the paired devices file is missing",
         "Velmor keeps that key in the keyring and cannot check the file without it.", true, fresh},
        {StartFailure::identityMissing, "This computer's Velmor identity is missing",
         "Your paired devices cannot recognise this computer without it. Start over, then pair each device "
         "again.",
         true, fresh},
        {StartFailure::devicesFileNotSaved,
         "The paired devices file could not be saved",
         "Check that this folder can be written to, then quit Velmor and open it again.",
         true,
         {"Show in Files", "Quit Velmor"}},
        {StartFailure::keychain, "Velmor's keyring items cannot be read",
         "Unlock the login keyring, then quit Velmor and open it again.", false, quit},
        {StartFailure::network, "Velmor could not start listening",
         "Quit Velmor and open it again. If that does not help, restart this computer.", false, quit},
        {StartFailure::other, "Velmor could not start", "Quit Velmor and open it again.", false, quit},
        {StartFailure::noKeyring, "No keyring answers on this computer",
         "The secrets your paired devices need are kept in a keyring, and no keyring service runs in this "
         "session. Start one (for example GNOME Keyring), then quit Velmor and open it again; or start over "
         "with no paired devices.",
         false, {"Start with no devices"}},
        {StartFailure::secretsFileDamaged, "Velmor's secrets file cannot be read",
         "It is damaged, or it is not Velmor's. Start over to set it and the paired devices file aside (both "
         "are kept); every device then pairs again.",
         false, {"Start with no devices"}},
        {StartFailure::dataFolder, "Velmor's data folder cannot be used",
         "Make sure it is a folder you can write to, then quit Velmor and open it again.", false, quit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Cleared for each case, since the checks below compare the complete list of calls and not
        // only the last one.
        model.calls.clear();
        StartFailureCard card(model, c.failure);
        card.show();
        testing::processEvents();
        EXPECT_EQ(card.title()->text().toStdString(), c.title);
        EXPECT_EQ(card.explanation()->text().toStdString(), c.explanation);
        EXPECT_EQ(testing::shown(card.path()), c.path);
        if (c.path) {
            EXPECT_EQ(card.path()->text().toStdString(), "~/.local/share/Velmor/paired-devices.json");
        }
        EXPECT_EQ(titles(card), c.buttons);
        if (c.buttons.back() == "Start with no devices") {
            // The first click only asks. It changes the text and the buttons and hides the path,
            // but the title stays, so the user still sees which failure this is about.
            card.buttons().back()->click();
            testing::processEvents();
            EXPECT_TRUE(card.isConfirming());
            EXPECT_EQ(card.title()->text().toStdString(), c.title);
            EXPECT_EQ(card.explanation()->text().toStdString(), confirm);
            EXPECT_FALSE(testing::shown(card.path()));
            EXPECT_EQ(titles(card), (std::vector<std::string>{"Cancel", "Start over"}));
            // Cancel is the first button in this look. It must bring back the explanation and the
            // path, if there was one.
            card.buttons().front()->click();
            testing::processEvents();
            EXPECT_FALSE(card.isConfirming());
            EXPECT_EQ(card.explanation()->text().toStdString(), c.explanation);
            EXPECT_EQ(testing::shown(card.path()), c.path);
            EXPECT_TRUE(model.calls.empty()) << "Cancel changes nothing in the model";
            // The same expression presses two different buttons: first "Start with no devices",
            // then, in the changed look, "Start over". Only the second reaches the model, so
            // exactly one call is logged.
            card.buttons().back()->click();
            testing::processEvents();
            card.buttons().back()->click();
            EXPECT_EQ(model.calls, std::vector<std::string>{"startOver"});
        } else {
            // Quitting needs no second question, so a single click is enough.
            card.buttons().back()->click();
            EXPECT_EQ(model.calls.back(), "quit 2000");
        }
        // In a case that has just started over, this works only if the card is already back in its
        // first look. Otherwise the first button would be Cancel, and the last call would still be
        // "startOver".
        if (c.buttons.front() == "Show in Files") {
            card.buttons().front()->click();
            EXPECT_EQ(model.calls.back(), "showInFiles " + model.file->string());
        }
    }
}

// A failure of the data folder or the secrets says which folder or file failed, and why.
TEST_F(NoticesTest, AFailureBesideTheDevicesFileShowsWhatFailed) {
    // The table above expects no path for this same failure, as this text is not set there. When
    // it is set, the path label shows it word for word.
    model.values.startFailureText = "~/.local/share/Velmor is not a folder (a symbolic link or a file stands there)";
    StartFailureCard card(model, StartFailure::dataFolder);
    card.show();
    testing::processEvents();
    EXPECT_TRUE(testing::shown(card.path()));
    EXPECT_EQ(card.path()->text().toStdString(), model.values.startFailureText);
}

TEST_F(NoticesTest, WithoutAKnownFileNoPathIsShownAndShowInFilesDoesNothing) {
    // The failure still offers its first button, but with no file there is nothing to show, so the
    // click must not reach the model.
    model.file.reset();
    StartFailureCard card(model, StartFailure::devicesFileUnreadable);
    card.show();
    EXPECT_FALSE(testing::shown(card.path()));
    card.buttons().front()->click();
    EXPECT_TRUE(model.calls.empty());
}

TEST_F(NoticesTest, TheMainScreenShowsTheCardOnlyForAFailedStart) {
    testing::FakeUpdater updater;
    // Empty openers will do here, as this test clicks nothing that opens a window.
    MainScreen screen(model, updater, {});
    screen.show();
    EXPECT_EQ(screen.startFailureCard(), nullptr);
    // The card needs both a failed phase and a known failure. The phase alone gives no card.
    model.values.phase = hostapp::Phase::failed;
    screen.refresh(model.values);
    EXPECT_EQ(screen.startFailureCard(), nullptr) << "failed without a start failure";
    model.values.startFailure = StartFailure::network;
    screen.refresh(model.values);
    ASSERT_NE(screen.startFailureCard(), nullptr);
    EXPECT_EQ(screen.startFailureCard()->failure(), StartFailure::network);
    // The failure is still set in the values. Leaving the failed phase is enough to remove the
    // card, so an old failure does not stay on show. The card is asked for again after each
    // refresh, as it may be gone.
    model.values.phase = hostapp::Phase::starting;
    screen.refresh(model.values);
    EXPECT_EQ(screen.startFailureCard(), nullptr);
}

TEST_F(NoticesTest, RemovalNoticeSaysWhatHappens) {
    // Without a model or a refresh, the notice starts with the wording for a removal.
    RemovalNotice notice;
    notice.show();
    EXPECT_TRUE(testing::showsText(&notice, "A removed device is not saved yet"));
}

// The notice follows the model on the main and devices screens, worded for what is unsaved: a removal, or
// a file that could not be rewritten although nothing was removed.
TEST_F(NoticesTest, TheRemovalNoticeTellsWhatIsUnsavedOnBothScreens) {
    const std::string removed = "A removed device is not saved yet";
    const std::string fileOnly = "The paired devices file is not saved yet";
    // Two flags steer the notice: reported decides whether it is shown, and removal which wording
    // it takes. The last case has an empty title, so neither wording may be found on either
    // screen.
    struct Case {
        const char* what;
        std::size_t pairedLeft;
        bool reported;
        bool removal;
        std::string title;
        std::string detail;
    };
    const Case cases[] = {
        {"two devices removed, not saved", 0, true, true, removed,
         "It stays removed while Velmor is open, and Velmor keeps trying to save it. If Velmor quits before "
         "that, the device will be paired again."},
        {"nothing removed, the file not rewritten", 2, true, false, fileOnly,
         "Velmor keeps trying to save it. No device was removed, and every paired device stays paired."},
        {"saved after all", 2, false, false, "", ""},
    };
    testing::FakeUpdater updater;
    MainScreen main(model, updater, {});
    DevicesScreen devices(model, clock.view());
    main.show();
    devices.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        model.values.paired.clear();
        // With pairedLeft at 0 the loop adds nothing, and the devices screen shows its empty view.
        // With 2 it lists devices 1 and 2.
        for (std::uint8_t i = 1; i <= c.pairedLeft; ++i)
            model.values.paired.push_back(testing::pairedDevice(i, ""));
        model.values.hasReportedUnsavedDevices = c.reported;
        model.values.hasUnsavedRemoval = c.removal;
        main.refresh(model.values);
        devices.refresh(model.values);
        // Lets the layout settle, since positions are compared further down.
        testing::processEvents();
        // Each screen is paired with its own notice, so both go through the same checks and cannot
        // drift apart in wording.
        for (auto [screen, notice] :
             {std::pair<QWidget*, RemovalNotice*>{&main, main.removalNotice()},
              std::pair<QWidget*, RemovalNotice*>{&devices, devices.removalNotice()}}) {
            EXPECT_EQ(testing::shown(notice), c.reported);
            EXPECT_EQ(testing::showsText(screen, removed), c.title == removed);
            EXPECT_EQ(testing::showsText(screen, fileOnly), c.title == fileOnly);
            // A hidden notice has no promised text, so its detail and accessible name are not
            // compared.
            if (!c.reported) continue;
            EXPECT_EQ(notice->detail()->text().toStdString(), c.detail);
            // The accessible name holds title and detail together, so a screen reader gives the
            // whole message at once.
            EXPECT_EQ(notice->accessibleName().toStdString(), c.title + ". " + c.detail);
        }
        // At the top of the devices screen, above the list or its empty text.
        if (c.reported) {
            // A widget's own y() counts from its parent, and these widgets may have different
            // parents. Mapping each to the devices screen makes the two heights comparable.
            const auto top = [&](QWidget* w) { return w->mapTo(&devices, QPoint()).y(); };
            EXPECT_LT(top(devices.removalNotice()),
                      top(c.pairedLeft ? devices.rows().front() : devices.emptyView()));
        }
    }
}

}  // namespace
}  // namespace velmor::hostui
