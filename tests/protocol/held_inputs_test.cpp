/*
 * Checks how HeldInputs records which pointer buttons and keys are down and hands them back as a
 * snapshot. Buttons go through press and release, keys through set with a down flag, and each call
 * answers whether it was accepted. Both drain and close return what is held and empty the record;
 * after close, new presses are refused as well. The last test runs presses on several threads
 * against a close to show that the two share one consistent state.
 */
#include "kit/protocol/held_inputs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmor::protocol {
namespace {

using Button = PointerButton::Button;

TEST(HeldInputsTest, ButtonsPressAndReleaseOnce) {
    HeldInputs held;
    EXPECT_TRUE(held.press(Button::left));
    // A repeated press is accepted but not counted: the single release below ends it, and a second
    // release is refused.
    EXPECT_TRUE(held.press(Button::left));
    EXPECT_TRUE(held.isHeld(Button::left));
    EXPECT_FALSE(held.isHeld(Button::right));
    EXPECT_TRUE(held.release(Button::left));
    EXPECT_FALSE(held.release(Button::left));
    EXPECT_FALSE(held.isHeld(Button::left));
    EXPECT_FALSE(held.release(Button::other));
}

TEST(HeldInputsTest, ClosedRefusesPressesButPassesReleases) {
    HeldInputs held;
    EXPECT_TRUE(held.press(Button::left));
    EXPECT_TRUE(held.set(0x38, true));
    EXPECT_FALSE(held.isClosed());
    const auto snapshot = held.close();
    EXPECT_TRUE(held.isClosed());
    // The snapshot lists buttons first, then keys.
    EXPECT_EQ(snapshot, (HeldInputs::Snapshot{{Button::left}, {0x38}}));

    struct Step {
        const char* name;
        bool (*run)(HeldInputs&);
        bool answer;
    };
    // The steps run in order on the same closed record. Releasing left is refused because close
    // already took it out, whereas a key up is passed even for a key that was never down.
    const Step steps[] = {
        {"press right", [](HeldInputs& h) { return h.press(Button::right); }, false},
        {"right held", [](HeldInputs& h) { return h.isHeld(Button::right); }, false},
        {"key down", [](HeldInputs& h) { return h.set(0x38, true); }, false},
        {"key up", [](HeldInputs& h) { return h.set(0x38, false); }, true},
        {"key up of a key never down", [](HeldInputs& h) { return h.set(0x01, false); }, true},
        {"release not held", [](HeldInputs& h) { return h.release(Button::left); }, false},
    };
    for (const auto& s : steps) EXPECT_EQ(s.run(held), s.answer) << s.name;
    EXPECT_TRUE(held.close().isEmpty()) << "a second close finds nothing";
    EXPECT_TRUE(held.isClosed());
}

TEST(HeldInputsTest, SnapshotsAreSortedAndDrainEmpties) {
    HeldInputs held;
    // Entered out of order on purpose, as are the buttons below: the snapshot is ascending
    // whatever the order of the presses.
    for (std::uint16_t key : {0x7B, 0x00, 0x38}) EXPECT_TRUE(held.set(key, true));
    EXPECT_TRUE(held.press(Button::other));
    EXPECT_TRUE(held.press(Button::left));
    EXPECT_EQ(held.close(), (HeldInputs::Snapshot{{Button::left, Button::other}, {0x00, 0x38, 0x7B}}));
    EXPECT_TRUE(held.drain().isEmpty());
}

TEST(HeldInputsTest, DrainLeavesTheRecordOpen) {
    HeldInputs held;
    EXPECT_TRUE(held.press(Button::right));
    EXPECT_TRUE(held.set(0x31, true));
    EXPECT_EQ(held.drain(), (HeldInputs::Snapshot{{Button::right}, {0x31}}));
    EXPECT_FALSE(held.isClosed());
    // The drain took right out without closing, so it can be pressed anew.
    EXPECT_TRUE(held.press(Button::right));
    EXPECT_FALSE(held.isHeld(Button::left));
}

// Whatever interleaving, every press that was accepted is either released by its own task or handed back
// by close: nothing stays held, and nothing is pressed after close.
TEST(HeldInputsTest, ConcurrentPressesAndCloseLoseNothing) {
    HeldInputs held;
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint16_t i = 0; i < 500; ++i) {
                // Each thread has its own range, thread 3 for example 3000 to 3499. No key occurs
                // twice, so accepted presses and snapshot entries can be compared one to one.
                const auto key = static_cast<std::uint16_t>(t * 1000 + i);
                if (held.set(key, true)) accepted.fetch_add(1);
            }
        });
    }
    std::this_thread::yield();
    // May land before, between or after the presses; the checks below hold in each case.
    auto closed = held.close();
    // Joining comes first because a running thread could still add a key or raise the counter.
    for (auto& thread : threads) thread.join();
    const auto rest = held.drain();
    // A key here would have been accepted after close and so be missing from its snapshot.
    EXPECT_TRUE(rest.isEmpty());
    EXPECT_EQ(static_cast<int>(closed.keys.size()), accepted.load());
}

}  // namespace
}  // namespace velmor::protocol
