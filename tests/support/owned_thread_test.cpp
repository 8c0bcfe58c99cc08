/*
 * Checks that letting go of an object that holds a thread waits for that thread, except when it
 * happens on the thread itself, and that a loop on its own thread runs posted work in order.
 * Results come back through atomics, a mutex or shared pointers, and plain locals are read only
 * after a destructor or a stop has waited for the thread. Where the last owner goes on the thread
 * itself nobody waits for it, so those tests poll an atomic flag instead.
 */
#include "kit/support/loop_thread.hpp"
#include "kit/support/owned_thread.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "tests/support/wait_until.hpp"

namespace velmor::support {
namespace {

using velmor::testing::waitUntil;

std::string currentThreadName() {
    // Linux thread names take at most 16 bytes with the closing zero, so 32 is ample; the zeroed
    // buffer gives an empty name if the call fails.
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

TEST(OwnedThreadTest, RunsTheBodyOnAThreadOfTheGivenNameAndLettingGoWaitsForIt) {
    struct Case {
        std::string asked;
        std::string seen;
    };
    const std::vector<Case> cases = {
        {"velmor-capture", "velmor-capture"},
        {"velmor-a-much-longer-name", "velmor-a-much-l"},  // the kernel's 15 characters
    };
    for (const auto& c : cases) {
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
        // Plain variables written by the thread: reading them below is in order only because the
        // inner block's end has waited for it.
        std::string name;
        std::thread::id ranOn;
        {
            OwnedThread thread(c.asked, [&] {
                name = currentThreadName();
                ranOn = std::this_thread::get_id();
                while (!release) std::this_thread::yield();
                for (int i = 0; i < 1000; ++i) std::this_thread::yield();  // still running when let go of
                finished = true;
            });
            // The body spins until release is set, so both questions are asked of a thread that
            // cannot have ended yet.
            EXPECT_TRUE(thread.holdsThread());
            EXPECT_FALSE(thread.isCurrent());
            release = true;
        }
        EXPECT_TRUE(finished) << "letting go returned before the body had";
        EXPECT_EQ(name, c.seen);
        EXPECT_NE(ranOn, std::this_thread::get_id());
    }
}

// The owner's last reference is dropped by the thread's own body: letting go cannot wait for itself, the
// thread goes on with what its body owns and ends by itself.
TEST(OwnedThreadTest, LastOwnerLetGoOnItsOwnThreadLeavesTheThreadToEnd) {
    struct Owner {
        OwnedThread thread;
    };
    struct Mailbox {
        std::mutex mutex;
        std::shared_ptr<Owner> owner;
        std::atomic<bool> letGo{false};
        std::atomic<bool> ended{false};
    };
    auto box = std::make_shared<Mailbox>();
    auto owner = std::make_shared<Owner>();
    owner->thread = OwnedThread("velmor-test", [box] {
        std::shared_ptr<Owner> last;
        while (!last) {
            // The lock is dropped after each round, which lets the test put the owner in. The move
            // empties the mailbox, so last then holds the only reference.
            std::lock_guard lock(box->mutex);
            last = std::move(box->owner);
        }
        EXPECT_TRUE(last->thread.isCurrent());
        last.reset();  // the owner, and its OwnedThread, go here
        // The body's own copy of box keeps the mailbox alive here, after the OwnedThread is gone.
        box->letGo = true;
        box->ended = true;
    });
    {
        std::lock_guard lock(box->mutex);
        box->owner = std::move(owner);
    }
    ASSERT_TRUE(waitUntil([&] { return box->ended.load(); }));
    EXPECT_TRUE(box->letGo);
}

TEST(LoopThreadTest, RunsWhatIsPostedInOrderOnItsThreadUntilStopped) {
    auto seen = std::make_shared<std::vector<int>>();
    auto lateRan = std::make_shared<std::atomic<bool>>(false);
    std::thread::id loopThread;
    std::string name;
    std::atomic<bool> third{false};
    {
        LoopThread loop("velmor-loop");
        for (int i = 0; i < 3; ++i) {
            asio::post(loop.executor(), [&, i, seen] {
                seen->push_back(i);
                loopThread = std::this_thread::get_id();
                name = currentThreadName();
                EXPECT_TRUE(loop.isCurrent());
                if (i == 2) third = true;
            });
        }
        ASSERT_TRUE(waitUntil([&] { return third.load(); }));
        // Stopping before the post fixes the order: the late handler could run only if the loop
        // still took work after its stop.
        loop.stop();
        asio::post(loop.executor(), [lateRan] { *lateRan = true; });
    }
    EXPECT_EQ(*seen, (std::vector<int>{0, 1, 2}));
    EXPECT_NE(loopThread, std::this_thread::get_id());
    EXPECT_EQ(name, "velmor-loop");
    EXPECT_FALSE(*lateRan) << "a handler posted after the stop ran";
}

// Work handed to a loop that runs what was queued (a withdrawal posted just before its owner goes) still
// happens after the stop.
TEST(LoopThreadTest, ALoopThatRunsWhatIsQueuedRunsItBeforeItsStopReturns) {
    std::atomic<bool> go{false};
    std::vector<int> ran;
    LoopThread loop("velmor-loop", LoopThread::Queued::run);
    asio::post(loop.executor(), [&] {
        while (!go) std::this_thread::yield();
        ran.push_back(1);
        // The first handler waits for go, which is set after 2 was queued, so 3 lands behind it
        // and the order is 1, 2, 3.
        asio::post(loop.executor(), [&] { ran.push_back(3); });
    });
    asio::post(loop.executor(), [&] { ran.push_back(2); });
    go = true;
    loop.stop();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(LoopThreadTest, LastOwnerLetGoInsideOneOfItsHandlers) {
    auto loop = std::make_shared<LoopThread>("velmor-loop");
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Taken before the call below: the order in which arguments are evaluated is not fixed, and
    // the capture leaves loop null.
    auto executor = loop->executor();
    asio::post(executor, [loop = std::move(loop), ended]() mutable {
        loop.reset();  // the last owner: the loop stops from its own thread
        *ended = true;
    });
    ASSERT_TRUE(waitUntil([&] { return ended->load(); }));
}

}  // namespace
}  // namespace velmor::support
