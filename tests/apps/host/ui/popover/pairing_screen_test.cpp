// The pairing screen over a fake model: the QR code reads back as the offer's link, the copy feedback, the
// remaining time and the offer's end by the view's own clock.
#include "apps/host/ui/pairing_screen.hpp"

#include <gtest/gtest.h>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/pairing_code.hpp"
#include "tests/apps/host/ui/popover/ui_test_support.hpp"

namespace velmor::hostui {
namespace {

using namespace std::chrono_literals;

// Walks the 64-character alphabet in steps of 7, starting at index 3, so the tail begins D, K, R.
// As 7 shares no factor with 64, each character turns up once before the sequence repeats. A
// length below the prefix's 20 characters gives back the prefix alone.
std::string linkOfLength(std::size_t length) {
    std::string link = "velmor://pair?v=1&t=";
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; link.size() < length; ++i) link += alphabet[(i * 7 + 3) % alphabet.size()];
    return link;
}

class PairingScreenTest : public testing::ViewTest {
  protected:
    // The expiry is a fixed point counted from the test clock's current time, so advancing the
    // clock afterwards uses the offer up.
    hostapp::PairingOffer offer(const std::string& link, std::chrono::seconds left,
                                std::uint64_t serial = 7) {
        return {link, hostsystem::QRMatrix::encode(link), clock.now + left, serial};
    }
    // Sets the model's time from the same clock the screen gets as its own, so both agree until a
    // test advances the clock. A second call in one test replaces the screen, and pointers into
    // the old one are then invalid.
    void open(std::optional<hostapp::PairingOffer> shown) {
        model.values.screen = hostapp::Screen::pairing;
        model.values.now = clock.now;
        model.values.pairing = std::move(shown);
        screen = std::make_unique<PairingScreen>(model, clock.view());
        screen->resize(344, 564);
        screen->show();
        testing::processEvents();
    }
    // Advancing the clock leaves the model's `now` behind; this copies the time over and refreshes
    // by hand.
    void update() {
        model.values.now = clock.now;
        screen->refresh(model.values);
    }
    // Gives a list, so a picture with no readable code, or with more than one, fails the
    // comparison too.
    std::vector<std::string> decode() { return testing::scanQR(testing::render(screen->code())); }

    std::unique_ptr<PairingScreen> screen;
};

TEST_F(PairingScreenTest, QRCodeReadsBackAsTheLink) {
    // Both links must fit the same 240 px square, and the longer one needs finer modules to do so.
    for (const std::size_t length : {std::size_t(90), std::size_t(640)}) {
        const auto link = linkOfLength(length);
        open(offer(link, 300s));
        ASSERT_TRUE(screen->code()->hasPicture());
        EXPECT_EQ(screen->code()->size(), QSize(240, 240));
        EXPECT_EQ(decode(), std::vector<std::string>{link}) << length << " bytes";
    }
}

TEST_F(PairingScreenTest, OfferWithoutPictureSaysWhyNoCodeIsShown) {
    auto shown = offer(linkOfLength(90), 300s);
    // Takes away the picture and keeps the link, which is why copying must still be offered.
    shown.qrCode.reset();
    open(shown);
    const QImage picture = testing::render(screen->code());
    // A point near the top edge stands for the background, and the pixels that clearly differ from
    // it count as writing.
    const QColor panel = testing::pixel(picture, 120, 6);
    int written = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) written += !testing::near(testing::pixel(picture, x, y), panel, 60);
    EXPECT_GT(written, 400) << "the square has no words";
    const std::string why =
        "No code can be shown: this pairing link is too long for one. Copy the link below and open it on your "
        "phone or tablet.";
    EXPECT_EQ(screen->code()->missingText().toStdString(), why);
    EXPECT_EQ(screen->code()->accessibleName().toStdString(), why);
    EXPECT_TRUE(testing::shown(screen->copyButton()));
    EXPECT_FALSE(testing::shown(screen->subtitle())) << "it asks to scan a code that is not there";

    open(offer(linkOfLength(90), 300s));
    EXPECT_EQ(screen->code()->accessibleName().toStdString(), "Pairing code");
    EXPECT_TRUE(testing::shown(screen->subtitle()));
}

TEST_F(PairingScreenTest, CopyTurnsToCopiedForTwoSeconds) {
    open(offer(linkOfLength(90), 300s));
    auto* copy = screen->copyButton();
    EXPECT_EQ(copy->text().toStdString(), "Copy link");
    copy->click();
    EXPECT_EQ(copy->text().toStdString(), "Copied");
    // The last check comes 2100 ms after the first press but 600 ms after the second, so a
    // restarted timer would still read "Copied" there.
    clock.advance(1500ms);
    copy->click();  // the second press does not restart the two seconds
    EXPECT_EQ(std::count(model.calls.begin(), model.calls.end(), "copyPairingLink"), 2);
    clock.advance(600ms);
    EXPECT_EQ(copy->text().toStdString(), "Copy link");
}

TEST_F(PairingScreenTest, RemainingTimeFollowsTheModelsClock) {
    // 245 s is 4 × 60 + 5, hence 4:05 with the seconds padded to two digits.
    open(offer(linkOfLength(90), 245s));
    EXPECT_EQ(screen->remainingLabel()->text().toStdString(), "Expires in 4:05");
    clock.advance(5s);
    update();
    EXPECT_EQ(screen->remainingLabel()->text().toStdString(), "Expires in 4:00");
    EXPECT_TRUE(testing::showsText(screen.get(), "Scan this code with Velmor on your phone or tablet."));
}

TEST_F(PairingScreenTest, OfferGoesWhenTheViewsClockPassesItsExpiry) {
    open(offer(linkOfLength(90), 10s));
    // The model's refresh stalls: its `now` stays, but the view's own clock moves on.
    clock.advance(9s);
    // At 9 s one second of the offer is left; at 11 s it has run out.
    EXPECT_TRUE(screen->showsOffer());
    clock.advance(2s);
    EXPECT_FALSE(screen->showsOffer());
    EXPECT_FALSE(testing::shown(screen->code()));
    EXPECT_FALSE(testing::shown(screen->subtitle())) << "nothing is left to scan";
}

TEST_F(PairingScreenTest, BackEndsTheOfferItShowed) {
    // Serial 41 differs from the helper's default of 7, so the recorded call proves that the shown
    // offer's own serial is passed on.
    open(offer(linkOfLength(90), 300s, 41));
    screen->header()->backButton()->click();
    EXPECT_EQ(model.calls.back(), "stopPairing 41");
    model.values.pairing.reset();
    update();
    screen->header()->backButton()->click();
    EXPECT_EQ(model.calls.back(), "stopPairing none");
}

}  // namespace
}  // namespace velmor::hostui
