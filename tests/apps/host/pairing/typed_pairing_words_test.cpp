/*
 * Pins the exact sentences of pairing by typed code and the reading of a window id out of a
 * notification's answer. The expected texts are written out in full, so a change of wording has to
 * be made here too. The endings and the notification answers are tables whose loops run each row
 * under SCOPED_TRACE, so a failure names its row. Time is passed in as a value, which keeps the
 * expiry cases exact.
 */
#include "apps/host/pairing/typed_pairing_words.hpp"

#include <gtest/gtest.h>

#include "apps/host/pairing/pairing_notifier.hpp"

namespace velmor::hostpairing {
namespace {

using namespace std::chrono_literals;
using Ending = TypedPairingEnding;
using Clock = std::chrono::system_clock;

TEST(TypedPairingWordsTest, QuestionNamesTheDeviceOrThisDevice) {
    EXPECT_EQ(TypedPairingWords::question("Ann's iPad"), "Pair Ann's iPad?");
    EXPECT_EQ(TypedPairingWords::question(""), "Pair this device?");
    EXPECT_EQ(PairingNotifier::Words::pairedBody(""),
              "A device can now see and control this computer. Open Velmor to review paired devices.");
    EXPECT_EQ(PairingNotifier::Words::pairedBody("Pad"),
              "Pad can now see and control this computer. Open Velmor to review paired devices.");
}

TEST(TypedPairingWordsTest, EndingsAndTheLineUnderTheCode) {
    const auto now = Clock::time_point(std::chrono::seconds(1'800'000'000));
    // Each entry is the expiry of another way to pair, with nullopt for a way that has none. The
    // two lists put the valid entry in different places, so one valid entry is enough wherever it
    // stands, even with 1 s left.
    const std::vector<std::optional<Clock::time_point>> qrStillValid{now + 60s, std::nullopt};
    const std::vector<std::optional<Clock::time_point>> cliStillValid{std::nullopt, now + 1s};
    const std::vector<std::optional<Clock::time_point>> nothingValid{now, std::nullopt};  // equal to now: over

    struct Case {
        Ending ending;
        std::optional<std::string> words;      // TypedPairingWords::ending, also the line with nothing valid
        std::optional<std::string> whileValid;  // the line while another way still works
    };
    // The leading space joins this to the sentence before it, as in "Not paired. Start again to
    // get a new code."
    const std::string again = " Start again to get a new code.";
    // The advice to start again holds only when no other way is left. So refused gives "Not
    // paired. Start again to get a new code." with nothing valid, but just "Not paired." while the
    // QR code works, and expired then gives no line at all.
    const Case cases[] = {
        {Ending::paired, std::nullopt, std::nullopt},
        {Ending::refused, "Not paired." + again, "Not paired."},
        {Ending::timedOut, "No answer in time, so it was not paired." + again, "Not paired."},
        {Ending::tooManyWrongCodes, "Too many wrong codes. Pairing has stopped." + again,
         "Typed code stopped. The QR code still works."},
        {Ending::expired, "The code has expired." + again, std::nullopt},
        {Ending::cancelled, std::nullopt, std::nullopt},
        {Ending::deviceLeft, "The device stopped pairing." + again, "Typed code stopped. The QR code still works."},
        {Ending::tokenUsedElsewhere, "A newer code replaced this one.", "A newer code replaced this one."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(transport::name(c.ending)));
        EXPECT_EQ(TypedPairingWords::ending(c.ending), c.words);
        EXPECT_EQ(TypedCodeEnding::line(c.ending, nothingValid, now), c.words);
        // An empty list counts the same as one whose entries are all over.
        EXPECT_EQ(TypedCodeEnding::line(c.ending, {}, now), c.words);
        EXPECT_EQ(TypedCodeEnding::line(c.ending, qrStillValid, now), c.whileValid);
        EXPECT_EQ(TypedCodeEnding::line(c.ending, cliStillValid, now), c.whileValid);
    }
    // Without an ending there is no line, whatever is still valid.
    EXPECT_EQ(TypedCodeEnding::line(std::nullopt, qrStillValid, now), std::nullopt);
}

TEST(TypedPairingWordsTest, TheWindowOfANotificationAnswer) {
    const auto window = WindowID::random();
    const auto text = window.text();
    // 32 hex digits and 4 dashes. The row without dashes below cuts the text at fixed positions,
    // so the length has to hold before the table is built.
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(WindowID::parse(text), window);

    std::string upper = text;
    // std::toupper is undefined for negative values other than EOF, so each char goes through
    // unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        NotificationUserInfo info;
        std::optional<WindowID> window;
    };
    // Upper case is accepted, but the dashes are required: the cut text skips positions 8, 13, 18
    // and 23, leaving 32 valid hex digits that still give no window.
    const Case cases[] = {
        {"its own text", {{"window", text}}, window},
        {"upper case", {{"window", upper}}, window},
        {"no key", {{"question", text}}, std::nullopt},
        {"not a UUID", {{"window", "not-a-uuid"}}, std::nullopt},
        {"hex without dashes", {{"window", text.substr(0, 8) + text.substr(9, 4) + text.substr(14, 4) +
                                               text.substr(19, 4) + text.substr(24)}},
         std::nullopt},
        {"empty", {{"window", ""}}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TypedQuestionAnswer::window(c.info), c.window);
    }
    EXPECT_NE(WindowID::random(), WindowID::random());
}

}  // namespace
}  // namespace velmor::hostpairing
