/*
 * Checks the first-run guide and the ledger of newly paired devices. SetupGuide is asked through
 * static functions that take a step and a SetupFacts value, so the guide tests are tables: each
 * row sets facts and compares the step shown, its neighbours, its position and its two buttons.
 * The ledger tests instead go through a settings store shared by several ledger objects, which
 * shows what was really saved and how often.
 */
#include <gtest/gtest.h>

#include "apps/host/app/new_device_ledger.hpp"
#include "apps/host/app/setup_guide.hpp"
#include "apps/host/system/storage/settings_store.hpp"

namespace velmor::hostapp {
namespace {

using Kind = SetupAction::Kind;

// The six steps have the indexes 0 to 5. No index, a negative one or one past the end falls back
// to the first step, so 6 gives screenRecording while 5 gives pair.
TEST(SetupGuideTest, StartingStepTakesOnlyAKnownIndex) {
    EXPECT_EQ(SetupGuide::startingStep(std::nullopt), SetupStep::screenRecording);
    EXPECT_EQ(SetupGuide::startingStep(-1), SetupStep::screenRecording);
    EXPECT_EQ(SetupGuide::startingStep(6), SetupStep::screenRecording);
    EXPECT_EQ(SetupGuide::startingStep(INT64_MAX), SetupStep::screenRecording);
    EXPECT_EQ(SetupGuide::startingStep(5), SetupStep::pair);
    // Without facts, next and previous walk the plain order and do not wrap round at either end.
    EXPECT_EQ(next(SetupStep::pair), std::nullopt);
    EXPECT_EQ(previous(SetupStep::screenRecording), std::nullopt);
    EXPECT_EQ(next(SetupStep::tailscale), SetupStep::anywhere);
}

TEST(SetupGuideTest, StepsThatAskNothingOfTheOwnerArePassedOverAndNotCounted) {
    struct Case {
        const char* what;
        bool capture;
        bool input;
        SetupStep step;
        SetupStep shown;
        std::optional<SetupStep> next;
        std::optional<SetupStep> previous;
        SetupPosition position;
    };
    // The total counts the given step plus the others that still ask something. With both
    // permissions given, screenRecording is 1 of 5 (itself and the four later steps), but from
    // reachability both permission steps drop out, leaving 1 of 4. With just capture missing,
    // accessibility drops out, so reachability is 2 of 5.
    const Case cases[] = {
        {"both missing: all six", false, false, SetupStep::screenRecording, SetupStep::screenRecording,
         SetupStep::accessibility, std::nullopt, {1, 6}},
        {"both given: the first shown is staying reachable", true, true, SetupStep::screenRecording,
         SetupStep::reachability, SetupStep::reachability, std::nullopt, {1, 5}},
        {"both given, at staying reachable", true, true, SetupStep::reachability, SetupStep::reachability,
         SetupStep::tailscale, std::nullopt, {1, 4}},
        {"both given, at the end", true, true, SetupStep::pair, SetupStep::pair, std::nullopt, SetupStep::anywhere,
         {4, 4}},
        {"only input missing, at the given step itself", true, false, SetupStep::screenRecording,
         SetupStep::accessibility, SetupStep::accessibility, std::nullopt, {1, 6}},
        {"only capture missing", false, true, SetupStep::screenRecording, SetupStep::screenRecording,
         SetupStep::reachability, std::nullopt, {1, 5}},
        {"only capture missing, back from staying reachable", false, true, SetupStep::reachability,
         SetupStep::reachability, SetupStep::tailscale, SetupStep::screenRecording, {2, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetupFacts facts;
        facts.canCaptureScreen = c.capture;
        facts.isAccessibilityGranted = c.input;
        // The shown step may differ from the given one, while next, previous and position are
        // still worked out from the given one.
        EXPECT_EQ(SetupGuide::shown(c.step, facts), c.shown);
        EXPECT_EQ(SetupGuide::next(c.step, facts), c.next);
        EXPECT_EQ(SetupGuide::previous(c.step, facts), c.previous);
        EXPECT_EQ(SetupGuide::position(c.step, facts), c.position);
    }
}

TEST(SetupGuideTest, ButtonsFollowTheFacts) {
    struct Case {
        const char* what;
        SetupStep step;
        SetupFacts facts;
        std::optional<SetupAction> primary;
        std::optional<SetupAction> secondary;
    };
    SetupFacts none;
    SetupFacts granted;
    granted.canCaptureScreen = granted.isAccessibilityGranted = true;
    SetupFacts answered;
    answered.hasAnsweredAnywhere = true;
    SetupFacts offering;
    offering.hasPairingOffer = true;
    SetupFacts pairedReady;
    pairedReady.pairedCount = 1;
    pairedReady.isReady = true;
    // Copied after pairedCount and isReady are set, so this case differs from pairedReady in the
    // offer alone.
    SetupFacts pairedOffering = pairedReady;
    pairedOffering.hasPairingOffer = true;
    // On the pair step, a first paired device swaps the buttons: finish becomes primary and pair
    // secondary. A showing offer takes the pair button away from whichever place it had and leaves
    // finish where it was.
    const Case cases[] = {
        {"screen not granted", SetupStep::screenRecording, none,
         SetupAction::openSettings(HostPermission::screenRecording), SetupAction::of(Kind::advance)},
        {"screen granted", SetupStep::screenRecording, granted, SetupAction::of(Kind::advance), std::nullopt},
        {"accessibility not granted", SetupStep::accessibility, none,
         SetupAction::openSettings(HostPermission::accessibility), SetupAction::of(Kind::advance)},
        {"reachability", SetupStep::reachability, none, SetupAction::of(Kind::advance), std::nullopt},
        {"tailscale", SetupStep::tailscale, none, SetupAction::of(Kind::advance), std::nullopt},
        {"anywhere unanswered", SetupStep::anywhere, none, SetupAction::answerAnywhere(true),
         SetupAction::answerAnywhere(false)},
        {"anywhere answered", SetupStep::anywhere, answered, SetupAction::of(Kind::advance), std::nullopt},
        {"pair, nothing yet", SetupStep::pair, none, SetupAction::of(Kind::pair),
         SetupAction::of(Kind::finish)},
        {"pair, offer showing", SetupStep::pair, offering, std::nullopt, SetupAction::of(Kind::finish)},
        {"pair, one paired", SetupStep::pair, pairedReady, SetupAction::of(Kind::finish),
         SetupAction::of(Kind::pair)},
        {"pair, one paired, offer", SetupStep::pair, pairedOffering, SetupAction::of(Kind::finish),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SetupGuide::primary(c.step, c.facts), c.primary);
        EXPECT_EQ(SetupGuide::secondary(c.step, c.facts), c.secondary);
    }
}

TEST(NewDeviceLedgerTest, KeepsOnlyPairedDevicesAndWritesOnlyOnChange) {
    // Counts writes to see which operations save.
    struct CountingStore : hostsystem::MemorySettingsStore {
        int writes = 0;
        // Counts first, then passes the value on, so reads through the base store still see what
        // was saved.
        void store(hostsystem::SettingValue value, std::string_view key) override {
            ++writes;
            MemorySettingsStore::store(std::move(value), key);
        }
    };
    auto store = std::make_shared<CountingStore>();
    NewDeviceLedger ledger(store);
    ledger.add("bb");
    ledger.add("aa");
    // Added as bb then aa, but stored in sorted order.
    EXPECT_EQ(store->stored("newDeviceIDs"), hostsystem::SettingValue({"aa", "bb"}));
    // Keeps what both sets share: {aa, bb} against {aa, cc} leaves aa, and cc is not added. A
    // second ledger on the same store reads the result back, which proves it was saved.
    ledger.keepOnly({"aa", "cc"});
    EXPECT_EQ(NewDeviceLedger(store).ids(), (std::set<std::string>{"aa"}));
    // Of the three calls that follow, one writes: keepOnly changes nothing, the first markAllSeen
    // empties the set, and the second finds it empty already.
    const int before = store->writes;
    ledger.keepOnly({"aa"});
    ledger.markAllSeen();
    ledger.markAllSeen();
    EXPECT_EQ(store->writes, before + 1);
    EXPECT_TRUE(NewDeviceLedger(store).ids().empty());
}

}  // namespace
}  // namespace velmor::hostapp
