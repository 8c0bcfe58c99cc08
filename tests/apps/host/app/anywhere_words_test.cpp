/*
 * Pins the words chosen for each AnywhereState, with states built by hand and no model or
 * controller running. The table starts from one fully working state and lets a small lambda spoil
 * it, so a case names just the facts that decide its words. A parameterized test compares
 * AnywhereWords::status with the expected text, where nullopt means that nothing is said. The last
 * test calls devicesLeftOut directly for its grammar.
 */
#include "apps/host/app/anywhere_words.hpp"

#include <gtest/gtest.h>

#include "apps/host/app/anywhere_controller.hpp"

namespace velmor::hostapp {
namespace {

using State = reach::VoruStatus::State;

// A state with the switch on and a controller that is on, knows the service and reaches it.
AnywhereState reachable() {
    // Every fact the cases spoil has to start out good here; otherwise a case could get its words
    // from another field than the one it names.
    AnywhereState state;
    state.choice = true;
    state.status.isOn = true;
    state.status.port = 47860;
    state.status.knowsVoru = true;
    state.status.voru.state = State::reachable;
    return state;
}

// Builds a fresh state on each call, so a change made for one case cannot reach the next.
template <typename F>
AnywhereState with(F change) {
    auto state = reachable();
    change(state);
    return state;
}

// The name becomes the end of the test's name, so it must be unique and made of letters and
// digits.
struct WordsCase {
    const char* name;
    AnywhereState state;
    std::optional<std::string> words;
};

class AnywhereWordsStatus : public ::testing::TestWithParam<WordsCase> {};

TEST_P(AnywhereWordsStatus, TellsTheOwnerHowReachIsDoing) { EXPECT_EQ(AnywhereWords::status(GetParam().state), GetParam().words); }

const std::string unreachable = AnywhereWords::unreachable;
// Starts with a space because it is compared as the tail of a longer text: the router's words,
// then this sentence.
const std::string leftOut3 =
    " Velmor can reach this computer from away on 32 devices. 3 others connect only at home or over Tailscale.";

INSTANTIATE_TEST_SUITE_P(
    Cases, AnywhereWordsStatus,
    ::testing::Values(
        WordsCase{"SwitchOff", with([](auto& s) { s.choice = false; }), std::nullopt},
        WordsCase{"NeverChosen", with([](auto& s) { s.choice.reset(); }), std::nullopt},
        WordsCase{"Reachable", reachable(), "Reachable from anywhere"},
        WordsCase{"CouldNotOpenWinsOverReachable", with([](auto& s) { s.couldNotOpen = true; }), unreachable},
        WordsCase{"ControllerOff", with([](auto& s) { s.status.isOn = false; }), unreachable},
        WordsCase{"ServiceUnknownToTheController", with([](auto& s) { s.status.knowsVoru = false; }), unreachable},
        WordsCase{"ClockWrongWinsOverChecking",
                  with([](auto& s) {
                      // Checking alone gives the checking words, as StateChecking has it, so the
                      // failure has to outrank the state.
                      s.status.voru.state = State::checking;
                      s.status.voru.lastFailure = reach::VoruFailure::clockWrong;
                  }),
                  AnywhereWords::clockWrong},
        WordsCase{"ClockOff", with([](auto& s) { s.status.voru.clockOff = true; }), AnywhereWords::clockWrong},
        WordsCase{"StateUnknown", with([](auto& s) { s.status.voru.state = State::unknown; }), AnywhereWords::checking},
        WordsCase{"StateChecking", with([](auto& s) { s.status.voru.state = State::checking; }), AnywhereWords::checking},
        WordsCase{"StateUnreachable", with([](auto& s) { s.status.voru.state = State::unreachable; }), unreachable},
        WordsCase{"RouterRefusedNotMappedWithThreeLeftOut",
                  with([](auto& s) {
                      // Two facts that add up: the refusal picks the first sentence and the count
                      // of 3 appends the second.
                      s.status.routerRefused = true;
                      s.status.voruDevicesLeftOut = 3;
                  }),
                  AnywhereWords::routerRefused + leftOut3},
        WordsCase{"RouterRefusedButMapped",
                  with([](auto& s) {
                      // A working mapping cancels the refusal, so no router words appear.
                      s.status.routerRefused = true;
                      s.status.isMapped = true;
                  }),
                  "Reachable from anywhere"},
        WordsCase{"NoNetworkIsUnreachableAtOnce",
                  with([](auto& s) { s.network = AnywhereNetwork{}; }), unreachable},
        WordsCase{"ANetworkChangesNothing",
                  with([](auto& s) { s.network = AnywhereNetwork{true, {"eth0"}, {"10.0.0.1"}, {}}; }),
                  "Reachable from anywhere"},
        WordsCase{"SwitchingOn",
                  with([](auto& s) {
                      // A default status is off, which alone reads as unreachable; the running
                      // apply turns that into checking.
                      s.status = AnywhereController::Status();
                      s.isApplying = true;
                  }),
                  AnywhereWords::checking},
        WordsCase{"TryingAgainAfterAFailedSwitchOn",
                  with([](auto& s) {
                      // The earlier failure is still set, but the attempt now running hides it.
                      s.status = AnywhereController::Status();
                      s.couldNotOpen = true;
                      s.isApplying = true;
                  }),
                  AnywhereWords::checking}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnywhereWords, DevicesLeftOutIsSingularForOne) {
    // Noun and verb both change with the count: "1 other connects", "2 others connect".
    EXPECT_EQ(AnywhereWords::devicesLeftOut(1),
              "Velmor can reach this computer from away on 32 devices. 1 other connects only at home or over Tailscale.");
    EXPECT_EQ(AnywhereWords::devicesLeftOut(2),
              "Velmor can reach this computer from away on 32 devices. 2 others connect only at home or over Tailscale.");
}

}  // namespace
}  // namespace velmor::hostapp
