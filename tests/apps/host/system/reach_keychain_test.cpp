// The reach-key item over an in-memory secret store whose calls can fail.

#include "apps/host/system/storage/reach_keychain.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kit/hostsupport/in_memory_host_secret_store.hpp"
#include "kit/support/blocking_pool.hpp"

namespace velmor::hostsystem {
namespace {

using hostsupport::HostSecret;
using hostsupport::InMemoryHostSecretStore;
using Operation = InMemoryHostSecretStore::Operation;
using ReadOutcome = ReachKeychain::Read::Outcome;
using Bytes = std::vector<std::uint8_t>;

// Two different values, so the bytes left in the store show whether a save went through.
const Bytes otherDevices = {0x01, 0xA1, 0xA2};
const Bytes onlyTheNewDevice = {0x01, 0xB1};

struct Case {
    const char* name;
    bool stored;      // the item holds other devices' keys
    bool readFails;   // the read at start fails
    bool readsAgain;  // a later read succeeds before the save
    ReadOutcome read;     // what the first read says
    bool saved;       // whether the save goes through
};

// After a failed read, a save may not replace an item whose contents nobody has seen. In
// "unreadable, still there" the save answers false and the other devices' keys stay. In
// "unreadable, but absent" reads go on failing, yet the save succeeds because there is nothing to
// replace. A later successful read lifts the refusal.
TEST(ReachKeychain, AnItemThatCouldNotBeReadIsNeverSavedOver) {
    const Case cases[] = {
        {"never written", false, false, false, ReadOutcome::absent, true},
        {"read at start", true, false, false, ReadOutcome::found, true},
        {"unreadable, still there", true, true, false, ReadOutcome::unreadable, false},
        {"unreadable, but absent", false, true, false, ReadOutcome::unreadable, true},
        {"unreadable, then read", true, true, true, ReadOutcome::unreadable, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<InMemoryHostSecretStore>();
        if (c.stored) store->set(HostSecret::reachKeys, otherDevices);
        bool failing = c.readFails;
        // The hook sees failing by reference, so a case can let reads work again. It throws on
        // reads alone, so a write is not what fails here.
        store->setBeforeCall([&](Operation operation, HostSecret) {
            if (failing && operation == Operation::read) throw std::runtime_error("locked");
        });
        const auto keychain = ReachKeychain::make(store);
        const auto read = keychain->read();
        EXPECT_EQ(read.outcome, c.read);
        // The bytes come with the outcome found and with no other.
        EXPECT_EQ(read.saved(), c.read == ReadOutcome::found ? std::optional(otherDevices) : std::nullopt);
        if (c.readsAgain) {
            failing = false;
            EXPECT_EQ(keychain->read().outcome, ReadOutcome::found);
        }
        EXPECT_EQ(keychain->save(onlyTheNewDevice), c.saved);
        const auto items = store->items();
        const auto kept = items.find(HostSecret::reachKeys);
        // Stops the test before the next line would use an end iterator.
        ASSERT_EQ(kept != items.end(), c.stored || c.saved);
        EXPECT_EQ(kept->second, c.saved ? onlyTheNewDevice : otherDevices);
    }
}

// Each make gives a keychain that has not read yet. The first meets an empty store and writes; the
// second meets the item just written and leaves it alone.
TEST(ReachKeychain, ASaveWithoutARead) {
    auto store = std::make_shared<InMemoryHostSecretStore>();
    EXPECT_TRUE(ReachKeychain::make(store)->save(onlyTheNewDevice)) << "nothing there to lose";
    EXPECT_FALSE(ReachKeychain::make(store)->save(otherDevices)) << "an item nobody read";
    EXPECT_EQ(store->items().at(HostSecret::reachKeys), onlyTheNewDevice);
}

// The store's exception becomes the answer false and nothing is stored. Once the hook is gone, the
// same keychain saves without a new read, so the failed attempt did not use up what the first read
// had learned.
TEST(ReachKeychain, AStoreThatRefusesTheWriteAnswersFalse) {
    auto store = std::make_shared<InMemoryHostSecretStore>();
    const auto keychain = ReachKeychain::make(store);
    ASSERT_EQ(keychain->read().outcome, ReadOutcome::absent);
    store->setBeforeCall([](Operation operation, HostSecret) {
        if (operation == Operation::replace) throw std::runtime_error("refused");
    });
    EXPECT_FALSE(keychain->save(onlyTheNewDevice));
    EXPECT_TRUE(store->items().empty());
    store->setBeforeCall({});
    EXPECT_TRUE(keychain->save(onlyTheNewDevice));
}

TEST(ReachKeychain, TheAwaitableFormsRunOffTheCallersThread) {
    auto store = std::make_shared<InMemoryHostSecretStore>();
    const auto keychain = ReachKeychain::make(store);
    asio::io_context io;
    auto read = asio::co_spawn(io, keychain->readLater(), asio::use_future);
    io.run();
    EXPECT_EQ(read.get().outcome, ReadOutcome::absent);
    // An io_context that has run out of work stays stopped; without the restart the second run()
    // would return at once and saved.get() would wait for ever.
    io.restart();
    auto saved = asio::co_spawn(io, keychain->saveLater(onlyTheNewDevice), asio::use_future);
    io.run();
    EXPECT_TRUE(saved.get());
    EXPECT_EQ(store->items().at(HostSecret::reachKeys), onlyTheNewDevice);
    // Waits until the shared pool is idle, so that no work is carried over into another test.
    support::BlockingPool::shared().waitUntilIdle();
}

}  // namespace
}  // namespace velmor::hostsystem
