/*
 * Checks how a ledger remembers the display arrangement found before a virtual display is added,
 * computes the one with the virtual display as main, and gives back the saved one afterwards.
 * Saving comes first, then the computed placements, then restoration; clearing makes room for a
 * new save. Displays that are offline, or that mirror others, change both results. The last test
 * covers the JSON record of a single placement, written and read back with strict range checks.
 */
#include "kit/video/display_arrangement_ledger.hpp"

#include <gtest/gtest.h>

namespace velmor::video {
namespace {

constexpr std::uint32_t A = 1, B = 2, C = 3, V = 99;

TEST(ArrangementLedgerTest, WithMainPutsTheVirtualDisplayFirstAndShiftsTheRest) {
    struct Case {
        const char* name;
        std::vector<DisplayPlacement> saved;
        std::int32_t width;
        bool mirrored;
        std::optional<std::set<std::uint32_t>> online;
        std::vector<DisplayPlacement> expected;
    };
    // The shift is the width minus the smallest x among kept displays that mirror nothing. With
    // the leftmost at -1440 and a width of 1512 it is 2952, so -1440 becomes 1512 and 0 becomes
    // 2952. In the far-right case, adding the width to x first would give 2149000000, beyond the
    // 32-bit range, though the final 2000000 fits.
    const Case cases[] = {
        {"two side by side", {{A, 0, 0, {}}, {B, 1920, 0, {}}}, 1512, false, std::nullopt,
         {{V, 0, 0, {}}, {A, 1512, 0, {}}, {B, 3432, 0, {}}}},
        {"leftmost display left of the main", {{A, -1440, 0, {}}, {B, 0, 0, {}}}, 1512, false, std::nullopt,
         {{V, 0, 0, {}}, {A, 1512, 0, {}}, {B, 2952, 0, {}}}},
        {"mirrored", {{A, 0, 0, {}}, {B, 1920, -200, {}}}, 1512, true, std::nullopt,
         {{V, 0, 0, {}}, {A, 1512, 0, V}, {B, 3432, -200, V}}},
        {"mirror displays do not set the shift", {{A, 0, 0, {}}, {B, -5000, 0, A}}, 100, false, std::nullopt,
         {{V, 0, 0, {}}, {A, 100, 0, {}}, {B, -4900, 0, A}}},
        {"offline displays left out, offline mirror target cleared",
         {{A, 0, 0, {}}, {B, 1920, 0, {}}, {C, 1920, 0, A}}, 800, false, std::set<std::uint32_t>{B, C},
         {{V, 0, 0, {}}, {B, 800, 0, {}}, {C, 800, 0, {}}}},
        {"a former mirror of an offline display counts for the shift",
         {{A, 0, 0, {}}, {B, 1920, 0, {}}, {C, 0, 0, A}}, 800, false, std::set<std::uint32_t>{B, C},
         {{V, 0, 0, {}}, {B, 2720, 0, {}}, {C, 800, 0, {}}}},
        {"a display far to the right", {{A, 2'147'000'000, 0, {}}}, 2'000'000, false, std::nullopt,
         {{V, 0, 0, {}}, {A, 2'000'000, 0, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh ledger for each case is needed because a second save would be ignored.
        ArrangementLedger ledger;
        ledger.save(c.saved, V);
        EXPECT_EQ(ledger.withMain(V, c.width, c.mirrored, c.online), c.expected);
    }
    // Nothing saved: the virtual display alone.
    EXPECT_EQ(ArrangementLedger().withMain(V, 1000, false, std::nullopt),
              (std::vector<DisplayPlacement>{{V, 0, 0, {}}}));
}

TEST(ArrangementLedgerTest, ShiftIsClampedAtTheEdges) {
    // The shift here is 2147483647 + 2147483648 = 4294967295, which needs more than 32 bits. Were
    // it clamped before the addition, A would land at -1; clamping the sum puts A exactly on the
    // maximum and holds B there.
    ArrangementLedger ledger(std::vector<DisplayPlacement>{{A, -2'147'483'648, 0, {}}, {B, 2'147'483'647, 5, {}}});
    const auto placements = ledger.withMain(V, 2'147'483'647, false, std::nullopt);
    ASSERT_EQ(placements.size(), 3u);
    EXPECT_EQ(placements[1].x, 2'147'483'647);
    EXPECT_EQ(placements[2].x, 2'147'483'647);
}

TEST(ArrangementLedgerTest, KeepsTheFirstArrangementWithoutTheVirtualDisplay) {
    ArrangementLedger ledger;
    ledger.save({{V, 0, 0, {}}, {A, 0, 0, {}}, {B, 1920, 0, {}}}, V);
    ledger.save({{V, 0, 0, {}}, {A, 1512, 0, {}}}, V);
    // The second save, with A already moved to 1512, must not replace the original positions, or
    // restoring would bring back the shifted layout. The virtual display itself is stripped from
    // what is kept.
    EXPECT_EQ(ledger.saved(), (std::vector<DisplayPlacement>{{A, 0, 0, {}}, {B, 1920, 0, {}}}));
    ledger.clear();
    EXPECT_FALSE(ledger.saved());
    ledger.save({{A, 5, 5, {}}}, V);
    EXPECT_EQ(ledger.saved(), (std::vector<DisplayPlacement>{{A, 5, 5, {}}}));
}

TEST(ArrangementLedgerTest, Restoration) {
    // A is the main display, being at the origin and mirroring nothing; C is at the origin too but
    // mirrors B. With A offline the result is therefore empty, and with B offline C stays but
    // loses its mirror target. The saved order is kept.
    const std::vector<DisplayPlacement> saved{{B, 1920, 0, {}}, {A, 0, 0, {}}, {C, 0, 0, B}};
    struct Case {
        const char* name;
        std::set<std::uint32_t> online;
        std::vector<DisplayPlacement> expected;
    };
    const Case cases[] = {
        {"all online", {A, B, C}, saved},
        {"main offline", {B, C}, {}},
        {"mirror target offline", {A, C}, {{A, 0, 0, {}}, {C, 0, 0, {}}}},
    };
    ArrangementLedger ledger(saved);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ledger.restoration(c.online), c.expected);
    }
    EXPECT_TRUE(ArrangementLedger().restoration({A}).empty());
    // No placement at the origin that mirrors nothing: there is no main to restore around.
    EXPECT_TRUE(ArrangementLedger(std::vector<DisplayPlacement>{{A, 10, 0, {}}, {B, 0, 0, A}}).restoration({A, B}).empty());
}

TEST(DisplayPlacementTest, RecordForm) {
    EXPECT_EQ((DisplayPlacement{7, -1440, 20, {}}.recordJSON()), R"({"id":7,"x":-1440,"y":20})");
    EXPECT_EQ((DisplayPlacement{7, 0, 0, 3}.recordJSON()), R"({"id":7,"mirrorOf":3,"x":0,"y":0})");

    struct Case {
        const char* text;
        std::optional<DisplayPlacement> expected;
    };
    // A null mirrorOf reads like an absent one, and unknown keys are ignored. Numbers outside the
    // 32-bit ranges are refused instead of wrapped: 4294967296 would otherwise turn into id 0.
    // Fractions and numbers in quotes are refused as well.
    const Case cases[] = {
        {R"({"id":7,"x":-1440,"y":20})", DisplayPlacement{7, -1440, 20, {}}},
        {R"({"id":7,"x":0,"y":0,"mirrorOf":null})", DisplayPlacement{7, 0, 0, {}}},
        {R"({"id":7,"x":0,"y":0,"mirrorOf":3,"name":"ignored"})", DisplayPlacement{7, 0, 0, 3}},
        {R"({"id":4294967295,"x":-2147483648,"y":2147483647})",
         DisplayPlacement{4294967295u, -2147483647 - 1, 2147483647, {}}},
        {R"({"x":0,"y":0})", std::nullopt},
        {R"({"id":1,"y":0})", std::nullopt},
        {R"({"id":1,"x":0})", std::nullopt},
        {R"({"id":-1,"x":0,"y":0})", std::nullopt},
        {R"({"id":4294967296,"x":0,"y":0})", std::nullopt},
        {R"({"id":1,"x":2147483648,"y":0})", std::nullopt},
        {R"({"id":1,"x":0,"y":-2147483649})", std::nullopt},
        {R"({"id":1,"x":0,"y":0,"mirrorOf":-3})", std::nullopt},
        {R"({"id":1.5,"x":0,"y":0})", std::nullopt},
        {R"({"id":"1","x":0,"y":0})", std::nullopt},
        {R"([1,2,3])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DisplayPlacement::fromRecordJSON(c.text), c.expected);
    }
}

}  // namespace
}  // namespace velmor::video
