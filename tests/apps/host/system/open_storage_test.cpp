// Opening the host's storage keeps the caller's executor free while the store blocks.

#include "apps/host/system/storage/open_storage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "kit/hostsupport/in_memory_host_secret_store.hpp"

namespace velmor::hostsystem {
namespace {

namespace fs = std::filesystem;
using hostsupport::HostKeyStorage;
using hostsupport::InMemoryHostSecretStore;

// The store's first call waits for a handler that can run nowhere but in the caller's io_context,
// which this thread drives in io.run(). If openStorage made the call on this thread, the handler
// could not run and the wait would give up after 30 seconds. The thread ids noted on each call
// then check the same for the later ones.
TEST(OpenStorage, StoreCallsBlockAWorkerNeverTheCaller) {
    std::string pattern = (fs::temp_directory_path() / "velmor-open-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;

    // The first store call waits until the caller's executor has run a handler posted after it began.
    auto store = std::make_shared<InMemoryHostSecretStore>();
    std::promise<void> callerRan;
    auto callerRanFuture = callerRan.get_future().share();
    std::atomic<bool> first = true;
    std::mutex threadsLock;
    std::set<std::thread::id> storeThreads;
    asio::io_context io;
    store->setBeforeCall([&](auto, auto) {
        {
            // Store calls need not come from one and the same thread, so the set has its own lock.
            std::lock_guard lock(threadsLock);
            storeThreads.insert(std::this_thread::get_id());
        }
        // exchange lets a single call through to the wait; a second set_value on the same promise
        // would throw.
        if (first.exchange(false)) {
            asio::post(io, [&] { callerRan.set_value(); });
            ASSERT_EQ(callerRanFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
    });

    HostStoragePlaces places;
    places.dataFolder = root / "Velmor";
    places.devicesFile = root / "Velmor" / "paired-devices.json";
    places.connectSecretService = [store] { return store; };

    std::optional<HostKeyStorage> storage;
    bool opened = false;
    auto run = [&]() -> asio::awaitable<void> {
        auto result = co_await openStorage(places, [&](HostKeyStorage s) { storage = s; });
        // The folder is fresh and nothing was put in the store beforehand, so an identity has to
        // be made.
        opened = result.isNewIdentity;
    };
    std::exception_ptr failure;
    asio::co_spawn(io, run(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    // The completion handler merely keeps the exception, so it is thrown again here to fail the
    // test.
    if (failure) std::rethrow_exception(failure);

    EXPECT_TRUE(opened);
    EXPECT_EQ(storage, HostKeyStorage::loginKeychain);
    EXPECT_FALSE(storeThreads.empty());
    EXPECT_FALSE(storeThreads.contains(std::this_thread::get_id()));
    fs::remove_all(root);
}

}  // namespace
}  // namespace velmor::hostsystem
